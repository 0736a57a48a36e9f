#pragma once

namespace Zembrix::Kzp::Net {

// Marks a socket close-on-exec (Asio opens its sockets without it). The
// agent launches programs that outlive it, such as the installer; a socket
// they inherited would keep a port bound or a connection open after the
// agent ends.
void KeepFromChildren(int fd) noexcept;

}  // namespace Zembrix::Kzp::Net
