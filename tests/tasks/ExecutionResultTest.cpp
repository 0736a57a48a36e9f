/*
 * Checks the execution-result JSON writer and reader against fixed texts. The writer tests pin the
 * member order (code, error, payload, warnings) and when each member is left out. The reader tests
 * feed hand-written documents and compare the parsed code, payload and error text, including the
 * fallback to code 255 and which malformed inputs throw with which message. The cases share only
 * the Empty helper.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tasks/ExecutionResult.h"

namespace Zembrix::Kzp::Tmgr {
namespace {

// Gives an error with blank domain and code marked as an object; every case that passes it expects
// no "error" member in the written text.
Err::DomainError Empty() {
    Err::DomainError error("", "");
    error.SetObject();
    return error;
}

// Payload rules: text that parses as one JSON value is embedded compactly (" [1, 2]\n" becomes
// [1,2]), a JSON string such as "\"x\"" goes in as that string, anything that is not a single
// value ("two words", "{}{}") is written as a quoted string, and an empty payload is omitted.
TEST(ExecutionResultWriter, MembersOrderAndConditions) {
    // The context entry shows that context is nested inside the error object, after domain, code
    // and reason.
    Err::DomainError full("YNXAgent", "failed", "disk full");
    full.AddContext("errCode", "no_space");
    struct Case {
        const char* name;
        std::string code;
        Err::DomainError error;
        std::string payload;
        std::vector<Err::DomainError> warnings;
        std::string expected;
    };
    const Case cases[] = {
        {"code only", "ok", Empty(), "", {}, R"({"code":"ok"})"},
        {"array payload with blanks", "ok", Empty(), " [1, 2]\n", {}, R"({"code":"ok","payload":[1,2]})"},
        {"number payload", "ok", Empty(), "42", {}, R"({"code":"ok","payload":42})"},
        {"two words", "ok", Empty(), "two words", {}, R"({"code":"ok","payload":"two words"})"},
        {"two objects", "ok", Empty(), "{}{}", {}, R"({"code":"ok","payload":"{}{}"})"},
        {"quoted string", "ok", Empty(), "\"x\"", {}, R"({"code":"ok","payload":"x"})"},
        {"everything", "error", full, R"({"n":1})", {Err::DomainError("d", "c", "r")},
         R"({"code":"error","error":{"domain":"YNXAgent","code":"failed","reason":"disk full",)"
         R"("context":{"errCode":"no_space"}},"payload":{"n":1},)"
         R"("warnings":[{"domain":"d","code":"c","reason":"r"}]})"},
        {"name copied unchecked", "bogus", Empty(), "", {}, R"({"code":"bogus"})"},
    };
    // The case name is streamed into the failure message so that a mismatch names its row.
    for (const auto& c : cases) {
        EXPECT_EQ(CreateExecutionResultWithWarnJSON(c.code, c.error, c.payload, c.warnings), c.expected) << c.name;
    }
}

// Code 9 has no name of its own and comes out as "error"; cancelled keeps its name, and with no
// error or payload the warnings array follows the code directly.
TEST(ExecutionResultWriter, CodeOfSixOrMoreIsWrittenAsError) {
    ExecutionResult result(static_cast<ErrorCode>(9), Empty(), "");
    EXPECT_EQ(CreateExecutionResultJSON(result), R"({"code":"error"})");
    ExecutionResult cancelled(ErrorCode::cancelled, Empty(), "");
    EXPECT_EQ(CreateExecutionResultWithWarnJSON(cancelled, {Err::DomainError("d", "c", "r")}),
              R"({"code":"cancelled","warnings":[{"domain":"d","code":"c","reason":"r"}]})");
}

// Unknown members inside the error ("x") are dropped, context and debug stay objects, a missing
// reason reads back as an empty string, and an object payload is kept as compact JSON text.
TEST(ExecutionResultReader, ReadsWhatTheWriterWrites) {
    const auto result = ParseExecutionResultJSONStr(
        R"({"code":"warning","error":{"domain":"D","code":"C","context":{"a":"1"},"debug":{"b":"2"},"x":1},)"
        R"("payload":{"n":1}})");
    EXPECT_EQ(result.code, ErrorCode::warning);
    EXPECT_EQ(result.error.ToString(),
              R"({"domain":"D","code":"C","reason":"","context":{"a":"1"},"debug":{"b":"2"}})");
    EXPECT_EQ(result.payload, R"({"n":1})");
}

// A string payload yields its contents, while array, number and null payloads read as empty; an
// unknown code name, a numeric code or a missing code all give 255.
TEST(ExecutionResultReader, PayloadCodeAndErrorEdges) {
    struct Case {
        const char* text;
        int code;
        const char* payload;
        const char* error;
    };
    const Case cases[] = {
        {R"({"code":"ok","payload":"\"x\""})", 0, "\"x\"", ""},
        {R"({"code":"ok","payload":"x"})", 0, "x", ""},
        {R"({"code":"ok","payload":[1,2]})", 0, "", ""},
        {R"({"code":"ok","payload":7})", 0, "", ""},
        {R"({"code":"ok","payload":null})", 0, "", ""},
        {R"({"code":"TimedOut"})", 255, "", ""},
        {R"({"code":5})", 255, "", ""},
        {R"({})", 255, "", ""},
        {R"({"code":"error","error":{"domain":"D","code":"C"}})", 1, "", R"({"domain":"D","code":"C","reason":""})"},
    };
    for (const auto& c : cases) {
        const auto result = ParseExecutionResultJSONStr(c.text);
        // The code is compared as an int so that 255, which has no name of its own, can be written
        // in the table.
        EXPECT_EQ(static_cast<int>(result.code), c.code) << c.text;
        EXPECT_EQ(result.payload, c.payload) << c.text;
        EXPECT_EQ(result.error.ToString(), c.error) << c.text;
    }
    // Read without a code and written again: "error".
    EXPECT_EQ(CreateExecutionResultJSON(ParseExecutionResultJSONStr("{}")), R"({"code":"error"})");
}

// Every row must throw. A given message is compared exactly, and an empty one accepts any text.
// "[]" goes through both parsers to show that both reject a non-object with the same message.
TEST(ExecutionResultReader, FailuresAreExceptionsWithTheirTexts) {
    struct Case {
        const char* text;
        const char* message;  // empty: any text
        bool withWarnings;
    };
    const Case cases[] = {
        {R"({"error":{"domain":"D","code":"C","context":[]}})", "\"context\" field invalid: object expected", false},
        {R"({"error":{"domain":"D","code":"C","debug":"x"}})", "\"debug\" field invalid: object expected", false},
        {"[]", "Json is not an object", false},
        {"[]", "Json is not an object", true},
        {R"({"error":{"code":"C"}})", "", false},
        {R"({"error":"text"})", "", false},
        {R"({"code":"ok","warnings":[{"domain":"D","code":"C"}]})", "", true},
        {R"({"code":"ok","warnings":[{"domain":"D","code":"C","reason":"r","context":1}]})",
         "\"context\" field invalid: object expected", true},
        {"{", "", false},
    };
    for (const auto& c : cases) {
        try {
            if (c.withWarnings) {
                ParseExecutionResultWithWarnJSONStr(c.text);
            } else {
                ParseExecutionResultJSONStr(c.text);
            }
            // Reached only when the parser returned normally, which counts as a failure.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::exception& e) {
            // An empty message checks only that something derived from std::exception was thrown.
            if (*c.message != '\0') {
                EXPECT_STREQ(e.what(), c.message) << c.text;
            }
        }
    }
}

// Warnings keep their array order, and each keeps its debug object. A "warnings" member that is an
// object yields no warnings instead of an exception, unlike a malformed element inside a real
// array.
TEST(ExecutionResultReader, WarningsInOrderAndIgnoredWhenNotAnArray) {
    auto [result, warnings] = ParseExecutionResultWithWarnJSONStr(
        R"({"code":"ok","warnings":[{"domain":"A","code":"1","reason":"r1"},)"
        R"({"domain":"B","code":"2","reason":"r2","debug":{"k":"v"}}]})");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].ToString(), R"({"domain":"A","code":"1","reason":"r1"})");
    EXPECT_EQ(warnings[1].ToString(), R"({"domain":"B","code":"2","reason":"r2","debug":{"k":"v"}})");
    // .second is the warnings vector of the returned pair.
    EXPECT_TRUE(ParseExecutionResultWithWarnJSONStr(R"({"warnings":{}})").second.empty());
}

}  // namespace
}  // namespace Zembrix::Kzp::Tmgr
