/*
 * Runs a real tinyproxy binary as a child process for one test, in a fresh temporary directory
 * holding its config and logs. The constructor picks a free loopback port, writes a config for it,
 * forks and execs the proxy, then polls until a TCP connect succeeds. If the child exits early or
 * never listens, the constructor throws with the logs from LogText(). The destructor stops the
 * child with SIGTERM and removes the directory.
 */
#include "TinyProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>

#include "HttpTestServerSocket.h"

namespace Zembrix::Kzp::Test {

bool TinyProxy::Available() { return ::access(kBinary, X_OK) == 0; }

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
    // Each % in the pattern becomes a random hex digit, so concurrent tests get separate
    // directories.
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ynx-tinyproxy-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    dir_ = dir.string();

    // Take a free port from the kernel, then hand it to the proxy.
    const int probe = SocketUtil::Listen("127.0.0.1", port_, 1);
    // The probe only learns a free port number; closing it releases the port so tinyproxy can bind
    // it.
    SocketUtil::CloseFd(probe);

    const std::string config = (dir / "tinyproxy.conf").string();
    {
        std::ofstream out(config);
        // The proxy listens on and admits only loopback, and writes its log into the directory so
        // LogText() can read it.
        out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
            << "LogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
        if (!user.empty()) {
            out << "BasicAuth " << user << " " << password << "\n";
        }
    }
    const std::string output = (dir / "stdout.log").string();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The child's stdout and stderr go to stdout.log; if the open fails, the inherited streams
        // stay in place.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(kBinary, kBinary, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls every 20 ms for up to 10 seconds; a successful connect means the proxy is accepting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = SocketUtil::Connect("127.0.0.1", port_);
        if (fd >= 0) {
            SocketUtil::CloseFd(fd);
            return;
        }
        int status = 0;
        // WNOHANG reaps a child that has already exited without blocking on a live one.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("tinyproxy exited at start-up:\n" + LogText());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("tinyproxy did not listen in time:\n" + LogText());
}

TinyProxy::~TinyProxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The error_code overload of remove_all reports failure through `ignored` instead of throwing
    // from the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir_, ignored);
}

std::string TinyProxy::LogText() const {
    std::stringstream text;
    for (const char* name : {"tinyproxy.log", "stdout.log"}) {
        std::ifstream in((boost::filesystem::path(dir_) / name).string());
        text << in.rdbuf();
    }
    return text.str();
}

}  // namespace Zembrix::Kzp::Test
