/*
 * Checks the compact JSON text that Err::DomainError and its named error kinds produce through
 * ToString. It also checks that an error behaves as a rapidjson document callers can extend. Every
 * object starts with domain, code and reason. Context and debug sub-objects follow in the order
 * they are first added, and an empty debug text leaves the debug object out. Further tests pin
 * down copy and move behaviour and the two ways of adding members.
 */
#include "common/DomainError.h"

#include <gtest/gtest.h>

using namespace Zembrix::Kzp;

namespace {

struct KindCase {
    Err::DomainError error;
    const char* json;
};

TEST(DomainError, EveryKindAsCompactJson) {
    // The three-argument constructor takes domain, code and reason. The two-argument form takes
    // code, then domain, and leaves reason empty. Named kinds keep their context message even when
    // it is empty: AgentUnexpectedTermination("", "") still has errMsg "". An empty debug argument
    // drops the debug object, as in RemInstLaunchServiceError and CommunicationError.
    const KindCase cases[] = {
        {Err::DomainError("D", "C", "R"), R"({"domain":"D","code":"C","reason":"R"})"},
        {Err::DomainError("TaskHandlerNotRegistered", "TaskManager"),
         R"({"domain":"TaskManager","code":"TaskHandlerNotRegistered","reason":""})"},
        {Err::AgentUnexpectedTermination("", ""),
         R"({"domain":"YnxAgent","code":"AgentUnexpectedTermination","reason":"AgentUnexpectedTermination",)"
         R"("context":{"errMsg":""}})"},
        {Err::AgentRebootTermination("rebooted", "dbg"),
         R"({"domain":"YnxAgent","code":"AgentRebootTermination","reason":"AgentRebootTermination",)"
         R"("context":{"errMsg":"rebooted"},"debug":{"errMsg":"dbg"}})"},
        {Err::RemInstInternalError("E1", "msg", "dbg"),
         R"({"domain":"YnxAgent","code":"RemInstInternalError","reason":"RemInstInternalError",)"
         R"("context":{"errCode":"E1","errMsg":"msg"},"debug":{"errMsg":"dbg"}})"},
        {Err::RemInstLaunchServiceError("res", "E2", "msg", "ts", ""),
         R"({"domain":"YnxAgent","code":"RemInstLaunchServiceError","reason":"RemInstLaunchServiceError",)"
         R"("context":{"resource":"res","errCode":"E2","errMsg":"msg","troubleshooting":"ts"}})"},
        {Err::RemInstProcessInitiatedAlready("cfg", "dbg"),
         R"({"domain":"YnxAgent","code":"RemInstProcessInitiatedAlready","reason":"RemInstProcessInitiatedAlready",)"
         R"("context":{"resource":"cfg"},"debug":{"errMsg":"dbg"}})"},
        {Err::RemInstStandbyTimeoutError("dbg"),
         R"({"domain":"YnxAgent","code":"RemInstStandbyTimeoutError","reason":"RemInstStandbyTimeoutError",)"
         R"("debug":{"errMsg":"dbg"}})"},
        {Err::RemInstOutsideMaintenanceWindow(""),
         R"({"domain":"YnxAgent","code":"RemInstOutsideMaintenanceWindow","reason":"RemInstOutsideMaintenanceWindow"})"},
        {Err::RemInstStandbyTimeoutNoMaintWndError("d"),
         R"({"domain":"YnxAgent","code":"RemInstStandbyTimeoutNoMaintWndError",)"
         R"("reason":"RemInstStandbyTimeoutNoMaintWndError","debug":{"errMsg":"d"}})"},
        {Err::RemInstStandbyTimeoutMaintWndError("d"),
         R"({"domain":"YnxAgent","code":"RemInstStandbyTimeoutMaintWndError",)"
         R"("reason":"RemInstStandbyTimeoutMaintWndError","debug":{"errMsg":"d"}})"},
        {Err::Quindle2AnotherUpdateInProgress("d"),
         R"({"domain":"Quindle2","code":"Quindle2AnotherUpdateInProgress",)"
         R"("reason":"Quindle2AnotherUpdateInProgress","debug":{"errMsg":"d"}})"},
        {Err::PlatformInternalError("/tasks", "boom", "tasks", "d"),
         R"({"domain":"YnxAgent","code":"PlatformInternalError","reason":"PlatformInternalError",)"
         R"("context":{"endpoint":"/tasks","errMsg":"boom","serviceName":"tasks"},"debug":{"errMsg":"d"}})"},
        {Err::CommunicationError("/tasks", "tasks", ""),
         R"({"domain":"YnxAgent","code":"CommunicationError","reason":"CommunicationError",)"
         R"("context":{"endpoint":"/tasks","serviceName":"tasks"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.ToString(), c.json);
    }
}

TEST(DomainError, SubObjectsInOrderOfFirstUseAndDuplicatesKept) {
    Err::DomainError error("D", "C", "R");
    // Debug is added before context here, so it is written first. Repeated keys are kept rather
    // than merged, and the quote and newline come out escaped.
    error.AddDebug("trace", "t");
    error.AddContext("k", "1");
    error.AddContext("k", "2");
    error.AddContext("quote\"", "line\nbreak");
    EXPECT_EQ(error.ToString(),
              R"({"domain":"D","code":"C","reason":"R","debug":{"trace":"t"},)"
              R"("context":{"k":"1","k":"2","quote\"":"line\nbreak"}})");
}

TEST(DomainError, CopyIsIndependentAndMoveEmptiesTheSource) {
    Err::RemInstInternalError original("E", "m", "");
    Err::DomainError copy(original);
    copy.AddContext("extra", "x");
    // AddContext on the copy must not reach the original, so the copy owns its own members.
    EXPECT_EQ(original.ToString().find("extra"), std::string::npos);
    EXPECT_NE(copy.ToString().find(R"("extra":"x")"), std::string::npos);

    Err::DomainError assigned("a", "b", "c");
    assigned = copy;
    EXPECT_EQ(assigned.ToString(), copy.ToString());

    const std::string text = copy.ToString();
    Err::DomainError moved(std::move(copy));
    EXPECT_EQ(moved.ToString(), text);
    // A moved-from error serializes to an empty string, not to "{}".
    EXPECT_EQ(copy.ToString(), "");  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

TEST(DomainError, IsADocumentThatCallersExtend) {
    Err::DomainError error("D", "C", "R");
    rapidjson::Document answer;
    answer.Parse(R"({"context":{"resource":"r"}})");
    // Constructing the value with the error's allocator deep-copies the sub-object out of answer,
    // so it no longer depends on answer's storage.
    rapidjson::Value context(answer["context"], error.GetAllocator());
    error.AddMember("context", context, error.GetAllocator());
    // This three-argument AddMember puts errMsg inside the existing context object rather than
    // adding a second top-level context member.
    error.AddMember("context", "errMsg", "m");
    EXPECT_EQ(error.ToString(), R"({"domain":"D","code":"C","reason":"R","context":{"resource":"r","errMsg":"m"}})");
}

}  // namespace
