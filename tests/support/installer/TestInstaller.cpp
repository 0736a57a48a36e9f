// The installer as the agent sees it, for tests. Started as "<dir>/quindle2 -e"
// it reads "quindle2.cfg" and "scenario.json" beside itself, records what it
// was given in "installer-record.json", writes the start status to
// "quindle2.dat", stays alive for a while and writes its result.
//
// scenario.json (every member optional):
//   "startDelayMs"   wait before the start status is written
//   "startStatus"    any JSON value, written as the member "startStatus"
//   "dataFileText"   written as the whole data file instead
//   "runMs"          how long to stay alive after the start status
//   "result"         {"place": "logs" | "dir", "taskId": <n, default: the
//                    configuration's task id>, "lastSentInfo": "...",
//                    "lastExecutionResult": "..."}
//   "exitCode"       the exit status
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/Json.h"

// Walked by Record to dump the whole environment.
extern char** environ;

namespace {

// A missing file gives an empty string and, when asked, found set to false; binary mode keeps the
// bytes as stored.
std::string ReadFile(const std::string& path, bool* found = nullptr) {
    std::ifstream file(path, std::ios::binary);
    if (found) *found = static_cast<bool>(file);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Readers poll these files: each appears whole or not at all.
void WriteWhole(const std::string& path, const std::string& text) {
    // Errors are not reported; a failed write or rename leaves the target as it was.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string OwnDirectory() {
    char path[4096];
    // readlink adds no terminating NUL, so n gives the length; on failure the files are looked for
    // in the current directory.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    // Keeps everything before the last slash, so the files are found beside the binary whatever
    // the working directory is.
    return exe.substr(0, exe.rfind('/'));
}

std::string Link(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void Record(const std::string& dir, int argc, char** argv, const std::string& config, bool configFound) {
    rapidjson::Document record(rapidjson::kObjectType);
    auto& a = record.GetAllocator();
    auto text = [&](const std::string& s) { return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a); };

    // The record is the first thing written, so a test can check the arguments, environment and
    // descriptors even if the scenario then fails.
    record.AddMember("pid", rapidjson::Value(static_cast<std::int64_t>(::getpid())), a);
    rapidjson::Value args(rapidjson::kArrayType);
    for (int i = 0; i < argc; ++i) args.PushBack(text(argv[i]), a);
    record.AddMember("argv", args, a);

    rapidjson::Value env(rapidjson::kObjectType);
    for (char** entry = environ; *entry; ++entry) {
        const std::string line(*entry);
        const auto eq = line.find('=');
        // An entry without '=' is recorded with an empty value.
        env.AddMember(text(line.substr(0, eq)), text(eq == std::string::npos ? "" : line.substr(eq + 1)), a);
    }
    record.AddMember("env", env, a);

    char cwd[4096];
    // An empty string stands for a working directory getcwd could not report.
    record.AddMember("cwd", text(::getcwd(cwd, sizeof cwd) ? cwd : ""), a);
    record.AddMember("configFound", rapidjson::Value(configFound), a);
    record.AddMember("config", text(config), a);
    struct stat info {};
    const std::string configPath = dir + "/quindle2.cfg";
    // Only the permission and special bits are kept, so a file with mode 0600 is recorded as 384;
    // a missing file gives -1.
    record.AddMember("configMode",
                     rapidjson::Value(::stat(configPath.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1),
                     a);

    // Descriptors as the installer got them, before it opens anything itself.
    rapidjson::Value fds(rapidjson::kArrayType);
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            const std::string name(e->d_name);
            // The directory's own descriptor from opendir is skipped, so only inherited
            // descriptors are listed, each as "<number> <target>".
            if (name == "." || name == ".." || name == std::to_string(own)) continue;
            fds.PushBack(text(name + " " + Link("/proc/self/fd/" + name)), a);
        }
        ::closedir(d);
    }
    record.AddMember("fds", fds, a);
    WriteWhole(dir + "/installer-record.json", Compact(record));
}

std::int64_t Int(const rapidjson::Value& object, const char* name, std::int64_t fallback) {
    const auto m = object.FindMember(name);
    // An absent member or one that is not a 64-bit integer gives the fallback.
    return m != object.MemberEnd() && m->value.IsInt64() ? m->value.GetInt64() : fallback;
}

std::string Str(const rapidjson::Value& object, const char* name) {
    const auto m = object.FindMember(name);
    return m != object.MemberEnd() && m->value.IsString() ? m->value.GetString() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = OwnDirectory();
    bool configFound = false;
    const std::string config = ReadFile(dir + "/quindle2.cfg", &configFound);
    Record(dir, argc, argv, config, configFound);

    rapidjson::Document scenario;
    const std::string scenarioText = ReadFile(dir + "/scenario.json");
    scenario.Parse(scenarioText.c_str(), scenarioText.size());
    // A missing or unparsable scenario becomes an empty object: no delay, no data file, no result
    // and exit status 0.
    if (scenario.HasParseError() || !scenario.IsObject()) scenario.SetObject();

    // Stays -1 unless the configuration has an object "task" with an integer "id".
    std::int64_t configTaskId = -1;
    rapidjson::Document cfg;
    cfg.Parse(config.c_str(), config.size());
    if (!cfg.HasParseError() && cfg.IsObject()) {
        const auto task = cfg.FindMember("task");
        if (task != cfg.MemberEnd() && task->value.IsObject()) configTaskId = Int(task->value, "id", -1);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(Int(scenario, "startDelayMs", 0)));
    const auto raw = scenario.FindMember("dataFileText");
    const auto status = scenario.FindMember("startStatus");
    // "dataFileText" wins over "startStatus"; with neither no start data file is written.
    if (raw != scenario.MemberEnd() && raw->value.IsString()) {
        WriteWhole(dir + "/quindle2.dat", raw->value.GetString());
    } else if (status != scenario.MemberEnd()) {
        rapidjson::Document data(rapidjson::kObjectType);
        // The status value is copied deeply into data's allocator, since scenario owns the
        // original.
        data.AddMember("startStatus", rapidjson::Value(status->value, data.GetAllocator()), data.GetAllocator());
        WriteWhole(dir + "/quindle2.dat", Compact(data));
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(Int(scenario, "runMs", 0)));

    const auto result = scenario.FindMember("result");
    if (result != scenario.MemberEnd() && result->value.IsObject()) {
        const auto& r = result->value;
        rapidjson::Document data(rapidjson::kObjectType);
        auto& a = data.GetAllocator();
        // With a configuration task id of 7 and no "taskId" in the result, the result names task
        // 7.
        data.AddMember("taskId", rapidjson::Value(Int(r, "taskId", configTaskId)), a);
        const std::string info = Str(r, "lastSentInfo");
        data.AddMember("lastSentInfo", rapidjson::Value(info.c_str(), a), a);
        // The member is only written when the scenario has it; a non-string value is written as an
        // empty string.
        if (r.HasMember("lastExecutionResult")) {
            const std::string last = Str(r, "lastExecutionResult");
            data.AddMember("lastExecutionResult", rapidjson::Value(last.c_str(), a), a);
        }
        std::string target = dir + "/quindle2.dat";
        // Any place other than "dir", including none, writes into logs; an existing logs directory
        // makes mkdir fail harmlessly. With "dir" the result replaces the start status file.
        if (Str(r, "place") != "dir") {
            ::mkdir((dir + "/logs").c_str(), 0700);
            target = dir + "/logs/quindle2.dat";
        }
        WriteWhole(target, Compact(data));
    }
    return static_cast<int>(Int(scenario, "exitCode", 0));
}
