#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include "common/Json.h"
#include "common/UnixUtils.h"
#include "configuration/Configuration.h"
#include "configuration/LogSettings.h"
#include "logger/GlobalLogger.h"
#include "logger/LogFormat.h"
#include "logger/Logger.h"
#include "logger/Version.h"

namespace Zembrix::Kzp {
namespace {

namespace fs = boost::filesystem;
namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

using ConfigurationTypes::LogSettings;
using FileBackend = sinks::text_file_backend;
using FileSink = sinks::synchronous_sink<FileBackend>;

// Shared by the open and close handlers of one file sink: the file that the
// close handler compressed, which the next open handler deletes.
struct RotationState {
    std::string previousLogFile;
};

std::string HostName() {
    char name[1024] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "gethostname");
    }
    return name;
}

fs::path ExecutablePath() {
    boost::system::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::system_error(ec.value(), std::generic_category(), "location() failed");
    }
    return path;
}

// The file-system library's quoted form: "..." with '&' escaping '"' and '&'.
std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

std::string HeaderLine(const std::string& label, const std::string& value) {
    std::string line = label + ":";
    line.resize(20, ' ');
    return line + value + "\n";
}

std::string CreateJsonLogHeader() {
    const OSInfo& os = OSInfo::Instance();
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("Host name");
    w.String(HostName());
    w.Key("OS version");
    w.String(os.GetVersion());
    w.Key("Architecture");
    w.String(os.architecture);
    w.Key("User name");
    w.String(GetProcUserName());
    w.Key("Version");
    w.String(GetVersion());
    w.Key("Executable path");
    w.String(ExecutablePath().string());
    w.Key("Current dir");
    w.String(fs::current_path().string());
    w.EndObject();
    return buf.GetString();
}

void WriteJsonHeader(std::ostream& out) { out << CreateJsonLogHeader() << "\n"; }

// The most a log file gets: owner writes, everyone may read; nothing of a
// log is writable by others.
constexpr mode_t kLogFileMode = 0644;

// The backend opens its files without asking for a mode, so they carry what
// the inherited creation mask leaves of 0666: only what `kLogFileMode` does
// not allow is taken away, and what a stricter mask took away stays away.
// Runs first in every open handler, before the file holds a byte.
void RestrictLogFileMode(const FileBackend& backend) {
    const fs::path file = backend.get_current_file_name();
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || ::chmod(file.c_str(), info.st_mode & kLogFileMode) != 0) {
        std::cerr << "Failed to set the mode of log file " << file.string() << ": " << std::strerror(errno)
                  << std::endl;
    }
}

bool CompressLogFile(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in) {
            throw std::system_error(errno, std::generic_category(), "cannot open for reading");
        }
        // A file already at the name is an earlier run's archive (or nothing
        // of ours): it is never opened over. The mask narrows the mode.
        const std::string target = path + ".gz";
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + target);
        }
        ::close(fd);
        // In and out together: the stream neither creates nor empties a file.
        std::ofstream out(target, std::ios::in | std::ios::out | std::ios::binary);
        if (!out) {
            throw std::system_error(errno, std::generic_category(), "cannot open " + target + " for writing");
        }
        {
            boost::iostreams::filtering_streambuf<boost::iostreams::output> gz;
            gz.push(boost::iostreams::gzip_compressor(boost::iostreams::gzip_params(), 4096));
            gz.push(out);
            boost::iostreams::copy(in, gz);
        }
        out.close();
        if (!out) {
            throw std::runtime_error("write failed");
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Couldn't compress log file " << path << ": " << e.what() << std::endl;
        return false;
    }
}

// The rescan makes the collector know the files already in the directory and
// moves the file counter past the highest counter among their names.
void Rescan(FileBackend& backend) { backend.scan_for_files(sinks::file::scan_matching, true); }

// The scan matches the backend's own pattern only, and a compressed file's
// log is gone: the names with ".gz" appended are scanned for as well. A
// restart within the second the pattern resolves to would otherwise take up
// the number of an earlier run's archive.
void RescanWithArchives(FileBackend& backend, const std::string& pattern) {
    backend.set_file_name_pattern(pattern + ".gz");
    Rescan(backend);
    backend.set_file_name_pattern(pattern);
    Rescan(backend);
}

// Logs a record that bypasses the level check: the file sink has no filter
// yet when this runs, and the line must reach it whatever the levels.
void LogUnfiltered(const std::string& message) {
    auto& source = logger::get();
    if (auto rec = source.open_record((keywords::channel = std::string("logger"),
                                       keywords::severity = static_cast<BoostSeverity>(warning)))) {
        logging::record_ostream stream(rec);
        stream << message;
        stream.flush();
        source.push_record(std::move(rec));
    }
}

bool SinkFilter(const logging::attribute_value_set& attrs) {
    auto severity = logging::extract<BoostSeverity>("Severity", attrs);
    auto channel = logging::extract<std::string>("Channel", attrs);
    if (!severity || !channel) {
        return true;
    }
    return Logger::Get().Filter(*channel, static_cast<int>(*severity));
}

void TextFormatter(const logging::record_view& rec, logging::formatting_ostream& out) {
    LogFormat::FormatText(rec, out.stream());
}

void JsonFormatter(const logging::record_view& rec, logging::formatting_ostream& out) {
    LogFormat::FormatJson(rec, out.stream());
}

std::string LogDirectory(const std::string& logDir) {
    std::string dir = logDir.empty() ? (ExecutablePath().parent_path() / "logs").string() : logDir;
    return dir + "/";
}

}  // namespace

void Logger::Init(const LogSettings& settings, bool console, const std::string& header, const std::string& logDir) {
    for (const auto& [channel, level] : settings.module_log_levels) {
        Get().SetSeverityFor(channel, level);
    }
    Get().SetSeverityFor("Global", settings.global_log_level);
    Init(settings, console, true, logDir, header);
}

void Logger::Init(bool console, bool file, const std::string& logDir, const std::string& header) {
    Init(Configuration::Get().GetSetting<LogSettings>(), console, file, logDir, header);
}

void Logger::Init(const LogSettings& settings, bool console, bool file, const std::string& logDir,
                  const std::string& header) {
    auto core = logging::core::get();
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("TimeStampUTC", logging::attributes::utc_clock());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    core->add_global_attribute("ProcessID", logging::attributes::current_process_id());

    const std::string dir = LogDirectory(logDir);
    if (settings.compression_active) {
        CompressPrevLog(dir, settings.name_pattern);
    }
    // A count above what the pruning takes would wrap to a negative count and
    // delete every file; it means "no practical limit" instead.
    const int maxFiles = settings.max_files > static_cast<unsigned long>(INT_MAX) ? INT_MAX
                                                                                   : static_cast<int>(settings.max_files);
    if (file) {
        if (settings.retention_period != 0) {
            DeleteOldLogs(dir, settings.retention_period);
        }
        if (settings.max_files != 0) {
            DeleteOldLogsUntilMaxFiles(dir, maxFiles);
        }
        SetupLogToFile(settings, dir, header);
    } else if (settings.max_files != 0) {
        DeleteOldLogsUntilMaxFiles(dir, maxFiles);
    }
    if (console) {
        SetupLogToConsole();
    }
}

std::string Logger::CreateLogHeader(int argc, const char* const* argv) {
    const OSInfo& os = OSInfo::Instance();
    std::string header;
    header += HeaderLine("Host name", HostName());
    header += HeaderLine("OS version", os.GetVersion());
    header += HeaderLine("Architecture", os.architecture);
    header += HeaderLine("User name", GetProcUserName());
    header += HeaderLine("Version", GetVersion());
    header += HeaderLine("Executable path", Quoted(ExecutablePath()));
    header += HeaderLine("Current dir", Quoted(fs::current_path()));
    if (argc != 0 && argv != nullptr) {
        std::string line = "\"";
        for (int i = 0; i < argc; ++i) {
            line += argv[i] ? argv[i] : "";
            line += ' ';
        }
        line += '"';
        header += HeaderLine("Command line", line);
    }
    return header;
}

void Logger::SetupLogToFile(const LogSettings& settings, const std::string& logDir, const std::string& header) {
    auto backend = boost::make_shared<FileBackend>(keywords::file_name = logDir + settings.name_pattern,
                                                   keywords::rotation_size = settings.rotation_size);
    auto sink = boost::make_shared<FileSink>(backend);

    // max_files 0 switches the count limit off, as it does for the pruning at
    // start-up; handed to the collector literally it would keep a single file.
    const auto collectorMaxFiles =
        settings.max_files == 0 ? std::numeric_limits<std::uintmax_t>::max() : settings.max_files;
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = logDir, keywords::max_size = settings.max_size,
        keywords::min_free_space = settings.min_free_space, keywords::max_files = collectorMaxFiles));
    // The file counter starts past the files already there: a restart within
    // the second that the name pattern resolves to would otherwise open the
    // earlier run's file again and truncate it.
    RescanWithArchives(*backend, logDir + settings.name_pattern);

    // The handlers live inside the backend, so a plain pointer to it never dangles.
    FileBackend* rawBackend = backend.get();
    auto state = std::make_shared<RotationState>();
    const bool compress = settings.compression_active;
    const int retention = settings.retention_period;

    backend->set_open_handler([header, compress, retention, logDir, state, rawBackend](std::ostream& out) {
        RestrictLogFileMode(*rawBackend);
        out << header << "\n";
        if (compress && !state->previousLogFile.empty()) {
            boost::system::error_code ec;
            fs::remove(state->previousLogFile, ec);
            if (ec) {
                std::cerr << "Failed to remove previously compressed log file: " << ec.message();
            }
        }
        if (retention != 0) {
            Logger::DeleteOldLogs(logDir, retention);
        }
        Rescan(*rawBackend);
    });
    if (compress) {
        backend->set_close_handler([state, rawBackend](std::ostream&) {
            state->previousLogFile = rawBackend->get_current_file_name().string();
            if (!CompressLogFile(state->previousLogFile)) {
                state->previousLogFile.clear();
            }
            Rescan(*rawBackend);
        });
    }
    backend->auto_flush(true);
    logging::core::get()->add_sink(sink);

    bool json = false;
    if (auto fileEntry = settings.log_output_config.find("file"); fileEntry != settings.log_output_config.end()) {
        if (auto format = fileEntry->second.find("format"); format != fileEntry->second.end()) {
            if (format->second == "json") {
                json = true;
            } else if (format->second != "txt") {
                LogUnfiltered(std::string(__func__) + "()[" + std::to_string(__LINE__) +
                              "] Unsupported output config:" + format->second + ". Setting default.");
            }
        }
    }
    if (json) {
        sink->set_formatter(&JsonFormatter);
        sink->locked_backend()->set_open_handler([rawBackend](std::ostream& out) {
            RestrictLogFileMode(*rawBackend);
            WriteJsonHeader(out);
        });
    } else {
        sink->set_formatter(&TextFormatter);
    }
    sink->set_filter(&SinkFilter);
}

void Logger::DeleteOldLogs(const std::string& logDir, int retentionDays) {
    const std::time_t nowHours = std::time(nullptr) / 3600;
    const long long limit = static_cast<long long>(retentionDays) * 24;
    for (fs::directory_iterator it(logDir), end; it != end; ++it) {
        boost::system::error_code ec;
        if (!fs::is_regular_file(it->status())) {
            continue;
        }
        const std::time_t modified = fs::last_write_time(it->path(), ec);
        if (ec) {
            std::cerr << "Failed to remove log file: " << ec.message();
            continue;
        }
        if (static_cast<long long>(nowHours - modified / 3600) > limit) {
            fs::remove(it->path(), ec);
            if (ec) {
                std::cerr << "Failed to remove log file: " << ec.message();
            }
        }
    }
}

std::multimap<std::time_t, std::string> Logger::GetLogFilesFromDir(const std::string& dir, const std::string& pattern,
                                                                   bool skipStdStreams) {
    std::string extension;
    if (!pattern.empty()) {
        // A pattern without "." throws std::out_of_range here.
        extension = pattern.substr(pattern.rfind('.'));
    }
    std::multimap<std::time_t, std::string> files;
    if (!fs::exists(dir)) {
        return files;
    }
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status())) {
            continue;
        }
        const std::string path = it->path().string();
        if (skipStdStreams && (endsWith(path, "stdout.log") || endsWith(path, "stderr.log"))) {
            continue;
        }
        if (!extension.empty() && !endsWith(path, extension)) {
            continue;
        }
        files.emplace(fs::last_write_time(it->path()), path);
    }
    return files;
}

void Logger::DeleteOldLogsUntilMaxFiles(const std::string& logDir, int maxFiles) {
    try {
        auto files = GetLogFilesFromDir(logDir, "", false);
        while (!files.empty() && static_cast<long long>(files.size()) >= maxFiles) {
            fs::remove(files.begin()->second);
            files.erase(files.begin());
        }
    } catch (const std::exception& e) {
        std::cerr << "Failed to delete previous log files to match the max_files: " << e.what() << std::endl;
    }
}

void Logger::CompressPrevLog(const std::string& logDir, const std::string& namePattern) {
    // The pattern's missing extension is a configuration fault that start-up reports.
    std::multimap<std::time_t, std::string> files;
    try {
        files = GetLogFilesFromDir(logDir, namePattern, true);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Failed to compress previous log file: " << e.what() << std::endl;
        return;
    }
    if (files.empty()) {
        return;
    }
    const std::string newest = std::prev(files.end())->second;
    try {
        if (CompressLogFile(newest)) {
            fs::remove(newest);
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Failed to compress previous log file: " << e.what() << std::endl;
    }
}

}  // namespace Zembrix::Kzp
