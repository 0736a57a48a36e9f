#pragma once
// Small POSIX socket helpers shared by the loopback test servers.
#include <cstdint>
#include <string>

namespace Zembrix::Kzp::Test::SocketUtil {

// A listening TCP socket on address:0 (127.0.0.1 or ::1); returns the fd and
// the chosen port. `receiveBuffer` > 0 shrinks the receive buffer first.
int Listen(const std::string& address, std::uint16_t& port, int backlog = 64, int receiveBuffer = 0);
// Connects to a numeric loopback address; -1 on failure.
int Connect(const std::string& address, std::uint16_t port);
bool SendAll(int fd, const std::string& bytes);
void CloseFd(int fd);
// Resets instead of closing gracefully.
void Reset(int fd);
// Waits until `fd` is readable or `stopFd` is readable; false on stop/timeout.
bool WaitReadable(int fd, int stopFd, int timeoutMs = -1);

}  // namespace Zembrix::Kzp::Test::SocketUtil
