// Every value the agent parses from a peer or a file is written out or copied
// somewhere, and both recurse per nesting level: each entry point that takes
// such a text refuses one nested a level deeper than the limit with its usual
// parse failure, and takes one at the limit past parsing.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ErrorOf.h"
#include "ExecutorTestSupport.h"
#include "UpdateTestSupport.h"
#include "VirtualWaitClock.h"
#include "common/Json.h"
#include "rest/SettingsManager.h"
#include "tasks/ExecutionResult.h"
#include "tasks/ResponseParser.h"
#include "update/ComponentsFeatureMap.h"

namespace Zembrix::Kzp {
namespace {

namespace support = Kzp::Test;
using support::ErrorOf;

// `depth` objects, each the only member "k" of the one around it.
std::string Objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) {
        text += R"({"k":)";
    }
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
}

struct EntryCase {
    const char* name;
    // A document of nesting depth `depth` in the form the entry reads.
    std::function<std::string(std::size_t depth)> document;
    // Whether the entry refused the text as one that does not parse.
    std::function<bool(const std::string& text)> refusedAsUnparsable;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(JsonDepthAtEntryPoints, OneLevelOverTheLimitIsAParseFailure) {
    support::FakeLink link;
    const support::ScratchDir dir;
    const auto task = support::MakeTask(42, R"({"a":1})", false);
    SettingsManager settings([] { return std::string("/nonexistent"); });
    const Tmgr::ResponseParser parser(nullptr);

    const EntryCase cases[] = {
        {"installer start status", [](std::size_t depth) { return Objects(depth); },
         [&](const std::string& text) {
             support::TestExecutor executor(task, link.Holder());
             executor.SetStartServiceError(text);
             return executor.GetExecutionResult()->error.ToString().find("unexpected error code") !=
                    std::string::npos;
         }},
        {"installer status file",
         [](std::size_t depth) { return R"({"startStatus":"ok","k":)" + Objects(depth - 1) + "}"; },
         [&](const std::string& text) {
             const support::ScopedVirtualClock clock;
             const support::TestExecutor executor(task, link.Holder());
             return executor.CheckProcessStatus(dir.Write("quindle2.dat", text).string()).empty();
         }},
        {"component-feature map", [](std::size_t depth) { return Objects(depth); },
         [](const std::string& text) {
             return StartsWith(ErrorOf([&] { RemInst::ComponentsFeatureMap map(text); }), "JSON parse error: 3 ");
         }},
        {"execution result of a task answer",
         [](std::size_t depth) {
             return R"({"code":"error","error":{"domain":"d","code":"c","context":)" + Objects(depth - 2) + "}}";
         },
         [](const std::string& text) {
             return StartsWith(ErrorOf([&] { Tmgr::ParseExecutionResultJSONStr(text); }), "Invalid value. (");
         }},
        {"heartbeat answer",
         [](std::size_t depth) {
             return R"({"resolvedBlockers":[{"id":7,"uuid":"b7","solution":)" + Objects(depth - 3) + "}]}";
         },
         [&](const std::string& text) { return ErrorOf([&] { parser.ParseHeartbeatJSON(text); }) == "Invalid json: 3"; }},
        {"settings pushed over REST", [](std::size_t depth) { return "[" + Objects(depth - 1) + "]"; },
         [&](const std::string& text) {
             return settings.HandleConfigurationPut(text) == std::pair<int, std::string>{400, "Cannot parse request body."};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.refusedAsUnparsable(c.document(json::kMaxDepth)));
        EXPECT_TRUE(c.refusedAsUnparsable(c.document(json::kMaxDepth + 1)));
    }
}

}  // namespace
}  // namespace Zembrix::Kzp
