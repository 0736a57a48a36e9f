#include "app/Driver.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "app/Agent.h"
#include "app/RegModules.h"
#include "application/Context.h"
#include "application/Launch.h"
#include "common/UnixUtils.h"
#include "configuration/Configuration.h"
#include "configuration/DumpsSettings.h"
#include "configuration/Layout.h"
#include "configuration/LogSettings.h"
#include "configuration/UnitInfo.h"
#include "logger/Logger.h"
#include "logger/Version.h"
#include "tls/OpenSSLConfig.h"

namespace Zembrix::Kzp::Driver {
namespace {

namespace po = boost::program_options;
namespace fs = boost::filesystem;

std::string LocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, "%c", &tm);
    return std::string(buf, n);
}

// Every console line of start-up: the local time, a blank, the text.
void Console(const std::string& text) { std::cout << LocalTime() << " " << text << std::endl; }

po::options_description Options() {
    po::options_description options("Agent options");
    options.add_options()                                                //
        ("help,h", "produce a help message")                            //
        ("version,v", "print the YNX agent version number")             //
        ("log-level", po::value<int>(),
         "Minimum log level:\n  trace = 0\n  debug = 1\n  info = 2\n  warning = 3\n  error = 4\n  fatal = 5\n ")  //
        ("log-console", "Enable log to console")                                                                  //
        ("log-path", po::value<std::string>(), "Path to log files. Default: ./logs")                              //
        ("working-dir", po::value<std::string>(), "Path to agent's files. Default: ./")                           //
        (",e", "execute as application")                                                                         //
        ("update-controller",
         "Use update-controller mode: \"bvf-update-controller\" tulvon unit name will be used instead of "
         "\"ynx-agent\"");
    return options;
}

void RaiseCoreLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
}

int Run(int argc, char* argv[]) {
    const po::options_description options = Options();
    const po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
    po::variables_map vm;
    po::store(parsed, vm);
    notify_unrecognized(parsed);

    if (argc <= 1 || vm.count("help")) {
        std::cout << LocalTime() << " " << options << std::endl;
        return 0;
    }

    std::error_code launchError;
    std::shared_ptr<Application::Context> context = Application::Context::Create(launchError);
    Agent agent(RegModules);
    if (context) {
        context->SetTerminationHandler([&agent] { return agent.stop(); });
    }

    std::signal(SIGCHLD, SIG_DFL);

    const std::string unitName = vm.count("update-controller") ? "update-controller" : "ynx-agent";
    UnitInfo::GetInstance().SetUnitName(unitName);

    if (vm.count("version")) {
        Console(unitName + " " + GetVersion());
        return 0;
    }

    if (unitName == "ynx-agent" && IsProcessAlreadyRunning()) {
        Console("application process already running");
        return 1;
    }

    Console("Driver starts");

    std::string workingDir = Layout::WorkingDir(unitName);
    if (vm.count("working-dir")) {
        try {
            workingDir = fs::absolute(vm["working-dir"].as<std::string>()).string();
        } catch (const std::exception& e) {
            Console(std::string("[E] Error converting to absolute path: ") + e.what());
            return 255;
        }
    }
    Console("Working dir: " + workingDir);

    const std::string configDir = Layout::ConfigFiles();
    Configuration::Get().SetFolderToConfigFile(configDir);
    Console("Config dir: " + configDir);

    // "log-path" is accepted and deliberately not used: the log housekeeping
    // deletes files of its directory, which must never be one a user names.
    const std::string logDir = Layout::LogFiles(unitName);
    Console("Logs dir: " + logDir);

    CreateDirs(workingDir);
    fs::current_path(workingDir);

    const bool logToConsole = vm.count("log-console") != 0;
    const auto logSettings = Configuration::Get().GetSetting<ConfigurationTypes::LogSettings>();

    OSInfo::Instance();

    CreateDirs(logDir);
    const std::string header = Logger::CreateLogHeader(argc, argv);
    Logger::Init(logSettings, logToConsole, header, logDir);

    if (vm.count("log-level")) {
        Logger::Get().SetSeverityLevel(static_cast<SeverityLevel>(vm["log-level"].as<int>()));
    }

    OpenSSL::InitConfigFromFile((fs::path(configDir) / "ynx_tls_config.yaml").string());

    if (Configuration::Get().GetSetting<ConfigurationTypes::DumpsSettings>().enabled) {
        RaiseCoreLimit();
    }

    Application::LaunchResult result;
    if (context) {
        const auto run = [&agent] {
            // In a daemon this is a later process than the one that set up logging.
            Logger::RefreshProcessId();
            return agent();
        };
        result = vm.count("-e") ? Application::RunForeground(run, *context, launchError)
                                : Application::RunDaemon(run, *context, launchError);
    }

    if (launchError) {
        Console("[E] " + launchError.message() + " <" + std::to_string(launchError.value()) + "> ");
    }
    Logger::Get().SetSeverityLevel(info);
    Console("Driver ends");
    return ExitStatus(result);
}

}  // namespace

int ExitStatus(const Application::LaunchResult& result) {
    // A launch that refused to run the agent is a failed start, not a clean stop.
    if (!result.ran) {
        return 255;
    }
    return result.status == 0 ? 0 : 255;
}

void notify_unrecognized(const po::parsed_options& parsed) {
    for (const std::string& token : po::collect_unrecognized(parsed.options, po::include_positional)) {
        std::cout << " warning: unrecognized command line option '" << token << "'" << std::endl;
    }
}

bool IsProcessAlreadyRunning() {
    // Close-on-exec: a program the agent launches must not inherit the lock,
    // or a restarted agent would find itself "already running".
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::cerr << "Couldn`t create singleton socket: " << std::strerror(errno);
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static constexpr char name[] = "abstract ynx agent sock";
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const bool running = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    // Never closed: the name stays bound for the life of the process.
    ::shutdown(fd, SHUT_RDWR);
    return running;
}

int Main(int argc, char* argv[]) {
    // What the agent creates with a mode of its own gets that mode; what
    // libraries create for it (log files, database journals, copies) asks for
    // 0666 or the source's mode. Whatever mask the agent inherits, none of it
    // may become writable by group or others. Set before any thread exists,
    // as the mask is the whole process's.
    ::umask(::umask(0) | S_IWGRP | S_IWOTH);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return 255;
    }
}

}  // namespace Zembrix::Kzp::Driver
