#include "common/UnixUtils.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>

#include "logger/Log.h"

namespace Zembrix::Kzp {
namespace {

namespace bp = boost::process;

constexpr const char* channel = "UnixUtils";

// Helper programs are looked up in PATH and started with an argument vector,
// so no text ever passes through a shell or a word splitter.
boost::filesystem::path ProgramPath(const std::string& program) {
    auto path = bp::search_path(program);
    if (path.empty()) {
        throw std::runtime_error("Cannot find program " + program + " in PATH");
    }
    return path;
}

// The text between the first and the second colon, trimmed.
std::string LsbValue(const std::string& line) {
    const auto first = line.find(':');
    if (first == std::string::npos) {
        return {};
    }
    const auto second = line.find(':', first + 1);
    std::string value =
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    boost::algorithm::trim(value);
    return value;
}

bool ExitedWithZero(const bp::child& child) {
    const int status = child.native_exit_code();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// First output line of `program argument`; what was read so far when it fails.
std::string FirstLineOf(const std::string& program, const std::string& argument) {
    std::string line;
    try {
        bp::ipstream out;
        bp::child child(ProgramPath(program), argument, bp::std_out > out);
        std::getline(out, line);
        // Drain the rest so a chatty command cannot block on a full pipe.
        std::string rest;
        while (std::getline(out, rest)) {
        }
        child.wait();
    } catch (const std::exception&) {
        KZP_LOG(channel, fatal) << "A command '" << program << " " << argument << "' failed";
    }
    return line;
}

}  // namespace

const OSInfo& OSInfo::Instance() {
    static const OSInfo instance = [] {
        OSInfo info;
        info.Init();
        return info;
    }();
    return instance;
}

void OSInfo::Init() {
    const std::string lsbProgram = "lsb_release";
    const std::string lsbCommand = lsbProgram + " -a";
    bool lsbDone = false;
    try {
        // The probe's own output is not wanted; it goes wherever ours goes.
        bp::child probe(ProgramPath("which"), lsbProgram);
        probe.wait();
        if (ExitedWithZero(probe)) {
            bp::ipstream out;
            bp::child lsb(ProgramPath(lsbProgram), "-a", bp::std_out > out);
            std::string line;
            while (std::getline(out, line)) {
                if (line.find("Distributor ID:") != std::string::npos) {
                    name = LsbValue(line);
                }
                if (line.find("Release:") != std::string::npos) {
                    version = LsbValue(line);
                }
                if (line.find("Codename:") != std::string::npos) {
                    codename = LsbValue(line);
                }
            }
            lsb.wait();
            lsbDone = true;
        }
    } catch (const std::exception&) {
        lsbDone = false;
    }

    if (!lsbDone) {
        KZP_LOG(channel, fatal) << "A command '" << lsbCommand << "' failed";
        name = FirstLineOf("uname", "-s");
        version = FirstLineOf("uname", "-r");
        codename = FirstLineOf("uname", "-v");
    }

    struct utsname uts {};
    if (::uname(&uts) == 0) {
        architecture = uts.machine;
    }
}

std::string OSInfo::GetVersion() const { return name + " " + version + " (" + codename + ")"; }

namespace Utils {

std::int64_t GetSystemUpTime() {
    // CLOCK_BOOTTIME keeps counting while the machine is suspended; a clock that
    // stops then would make a plain restart look like a reboot.
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return 0;
    }
    return (static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
}

}  // namespace Utils

std::string GetProcUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* result = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (result == nullptr || result->pw_name == nullptr) {
        return "Unknown";
    }
    return result->pw_name;
}

std::string GetComputerDnsName() { return boost::asio::ip::host_name(); }

int FetchPidByName(const std::string& name) {
    try {
        bp::ipstream out;
        // "--" keeps a pattern that starts with "-" from being read as an option.
        bp::child child(ProgramPath("pgrep"), "-f", "--", name, bp::std_out > out);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(out, line)) {
            lines.push_back(line);
        }
        std::error_code ec;
        child.wait(ec);
        const int exitCode = child.exit_code();
        if (ec || exitCode != 0 || lines.empty()) {
            KZP_LOG(channel, debug) << "wait ec [" << ec.value() << "], wait exit message [" << ec.message()
                                    << "], exit code [" << exitCode << "].";
            return 0;
        }
        KZP_LOG(channel, debug) << [&] {
            std::string text = "Output: \n";
            for (const auto& l : lines) {
                text += l;
                text += '\n';
            }
            return text;
        }();
        KZP_LOG(channel, debug) << "PID: " << lines.front() << " Name: " << name;
        return std::atoi(lines.front().c_str());
    } catch (const std::exception& e) {
        KZP_LOG(channel, error) << "Failed to get PID by name " << name << ". " << e.what();
        return 0;
    }
}

std::vector<int> FetchAllPidsByName(const std::string&) { throw std::logic_error("Not implemented"); }

void AllowSystemSleep() { KZP_LOG(channel, warning) << "Not implemented."; }

void DenySystemSleep() { KZP_LOG(channel, warning) << "Not implemented."; }

bool IsInternetAvailablePlatformSpecific() { return false; }

}  // namespace Zembrix::Kzp
