#include "common/JsonHelpers.h"

#include <pthread.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ErrorOf.h"
#include "common/ErrorJson.h"

using namespace Zembrix::Kzp;
namespace fs = boost::filesystem;

namespace {

using Test::ErrorOf;

// One document with a member per JSON value form; every reader is tried on each.
const char* const valuesJson = R"({
  "t": true, "zero": 0, "one": 1, "seven": 7, "minus1": -1, "intMax": 2147483647, "intMin": -2147483648,
  "over": 2147483648, "three": 3000000000, "u32over": 4294967296, "one0": 1.0, "exp": 5e0,
  "s": "true", "digits": "12", "null": null, "obj": {}, "arr": [],
  "empty": "", "nul": "ab\u0000cd", "dup": 1, "dup": "second"
})";

struct ReaderCase {
    const char* member;
    // What each reader gives: the value as text, or the error text.
    const char* asBool;
    const char* asInt;
    const char* asInt64;
    const char* asUint;
    const char* asUint64;
    const char* asString;
};

const ReaderCase readerCases[] = {
    {"t", "1", "Can not parse t: Intexpected", "Can not parse t: Int64expected", "Can not parse t: Uintexpected",
     "Can not parse t: Uint64expected", "Can not parse t: Stringexpected"},
    {"zero", "Can not parse zero: Boolexpected", "0", "0", "0", "0", "Can not parse zero: Stringexpected"},
    {"one", "Can not parse one: Boolexpected", "1", "1", "1", "1", "Can not parse one: Stringexpected"},
    {"seven", "Can not parse seven: Boolexpected", "7", "7", "7", "7", "Can not parse seven: Stringexpected"},
    {"minus1", "Can not parse minus1: Boolexpected", "-1", "-1", "Can not parse minus1: Uintexpected",
     "Can not parse minus1: Uint64expected", "Can not parse minus1: Stringexpected"},
    {"intMin", "Can not parse intMin: Boolexpected", "-2147483648", "-2147483648",
     "Can not parse intMin: Uintexpected", "Can not parse intMin: Uint64expected",
     "Can not parse intMin: Stringexpected"},
    {"over", "Can not parse over: Boolexpected", "Can not parse over: Intexpected", "2147483648", "2147483648",
     "2147483648", "Can not parse over: Stringexpected"},
    {"three", "Can not parse three: Boolexpected", "Can not parse three: Intexpected", "3000000000", "3000000000",
     "3000000000", "Can not parse three: Stringexpected"},
    {"u32over", "Can not parse u32over: Boolexpected", "Can not parse u32over: Intexpected", "4294967296",
     "Can not parse u32over: Uintexpected", "4294967296", "Can not parse u32over: Stringexpected"},
    {"one0", "Can not parse one0: Boolexpected", "Can not parse one0: Intexpected",
     "Can not parse one0: Int64expected", "Can not parse one0: Uintexpected", "Can not parse one0: Uint64expected",
     "Can not parse one0: Stringexpected"},
    {"exp", "Can not parse exp: Boolexpected", "Can not parse exp: Intexpected", "Can not parse exp: Int64expected",
     "Can not parse exp: Uintexpected", "Can not parse exp: Uint64expected", "Can not parse exp: Stringexpected"},
    {"s", "Can not parse s: Boolexpected", "Can not parse s: Intexpected", "Can not parse s: Int64expected",
     "Can not parse s: Uintexpected", "Can not parse s: Uint64expected", "true"},
    {"digits", "Can not parse digits: Boolexpected", "Can not parse digits: Intexpected",
     "Can not parse digits: Int64expected", "Can not parse digits: Uintexpected",
     "Can not parse digits: Uint64expected", "12"},
    {"null", "Can not parse null: Boolexpected", "Can not parse null: Intexpected",
     "Can not parse null: Int64expected", "Can not parse null: Uintexpected", "Can not parse null: Uint64expected",
     "Can not parse null: Stringexpected"},
    {"missing", "Field missing required", "Field missing required", "Field missing required",
     "Field missing required", "Field missing required", "Field missing required"},
    {"empty", "Can not parse empty: Boolexpected", "Can not parse empty: Intexpected",
     "Can not parse empty: Int64expected", "Can not parse empty: Uintexpected", "Can not parse empty: Uint64expected",
     ""},
    {"nul", "Can not parse nul: Boolexpected", "Can not parse nul: Intexpected", "Can not parse nul: Int64expected",
     "Can not parse nul: Uintexpected", "Can not parse nul: Uint64expected", "ab"},
    {"dup", "Can not parse dup: Boolexpected", "1", "1", "1", "1", "Can not parse dup: Stringexpected"},
};

template <typename F>
std::string Read(F reader) {
    try {
        if constexpr (std::is_same_v<decltype(reader()), std::string>) {
            return reader();
        } else {
            return std::to_string(reader());
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(JsonReaders, TypesAndTexts) {
    const auto document = json::ParseObject(valuesJson);
    for (const auto& c : readerCases) {
        SCOPED_TRACE(c.member);
        const std::string name = c.member;
        EXPECT_EQ(Read([&] { return json::ParseBool(document, name) ? 1 : 0; }), c.asBool);
        EXPECT_EQ(Read([&] { return json::ParseInt(document, name); }), c.asInt);
        EXPECT_EQ(Read([&] { return json::ParseInt64(document, name); }), c.asInt64);
        EXPECT_EQ(Read([&] { return json::ParseUint(document, name); }), c.asUint);
        EXPECT_EQ(Read([&] { return json::ParseUint64(document, name); }), c.asUint64);
        EXPECT_EQ(Read([&] { return json::ParseString(document, name); }), c.asString);
    }
}

TEST(JsonReaders, ObjectMemberIsHandedBackForChange) {
    auto document = json::ParseObject(R"({"obj":{"a":1},"n":null})");
    auto& inner = json::ParseObject(document, "obj");
    inner.AddMember("b", 2, document.GetAllocator());
    EXPECT_EQ(json::ParseInt(document["obj"], "b"), 2);
    EXPECT_EQ(ErrorOf([&] { json::ParseObject(document, "n"); }), "Can not parse n: object expected");
    EXPECT_EQ(ErrorOf([&] { json::ParseObject(document, "x"); }), "Field x required");
    EXPECT_EQ(ErrorOf([&] { json::CheckExists(document, "x"); }), "Field x required");
    EXPECT_NO_THROW(json::CheckExists(document, "n"));
}

TEST(JsonParseObject, ErrorTextsAndOffsets) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "The document is empty. (0)"},
        {" \t\r\n", "The document is empty. (4)"},
        {"{} x", "The document root must not be followed by other values. (3)"},
        {"[1]", "Json is not an object"},
        {"{\"a\":1,}", "Missing a name for object member. (7)"},
        {"{\"a\" 1}", "Missing a colon after a name of object member. (5)"},
        {"{/*c*/}", "Missing a name for object member. (1)"},
        {"{\"a\":NaN}", "Invalid value. (5)"},
        {std::string("{}\0x", 4), "<no error>"},  // the text ends at its first NUL
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ErrorOf([&] { json::ParseObject(text); }), expected) << text;
    }
}

TEST(JsonLoadFile, MissingEmptyAndValid) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-json-%%%%-%%%%");
    fs::create_directories(dir);
    rapidjson::Document document;
    EXPECT_FALSE(json::LoadJsonFile((dir / "missing.json").string(), document));

    std::ofstream((dir / "empty.json").string()).close();
    EXPECT_TRUE(json::LoadJsonFile((dir / "empty.json").string(), document));
    EXPECT_EQ(document.GetParseError(), rapidjson::kParseErrorDocumentEmpty);
    EXPECT_EQ(json::GetParseErrorString(document), "The document is empty. (0)");

    std::ofstream((dir / "ok.json").string()) << "{\"a\": [1, 2]}\n";
    EXPECT_TRUE(json::LoadJsonFile((dir / "ok.json").string(), document));
    ASSERT_FALSE(document.HasParseError());
    EXPECT_EQ(document["a"].Size(), 2u);
    fs::remove_all(dir);
}

// About 100,000 "[" overflow the stack of a recursive parser; a megabyte of
// them (well under a request body's limit) is the usual parse error at every
// entry point that parses text, found at the first bracket past the depth limit.
TEST(JsonNesting, MegabyteOfNestingIsAParseErrorEverywhere) {
    const std::string deep = "{\"a\":" + std::string((1 << 20) - 5, '[');
    const std::string expected = "Invalid value. (" + std::to_string(5 + json::kMaxDepth - 1) + ")";
    EXPECT_EQ(ErrorOf([&] { json::ParseObject(deep); }), expected);

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-json-%%%%-%%%%");
    fs::create_directories(dir);
    std::ofstream((dir / "deep.json").string()) << deep;
    rapidjson::Document document;
    ASSERT_TRUE(json::LoadJsonFile((dir / "deep.json").string(), document));
    EXPECT_EQ(json::GetParseErrorString(document), expected);
    fs::remove_all(dir);

    EXPECT_EQ(Utils::GetMsgFromErrorJson(deep), "");
}

// `depth` containers, each the only element of the one around it; `open`
// and `close` give each level's own text.
std::string Nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

struct DepthCase {
    const char* name;
    std::string text;
    // The offset of the parse error, or -1 when the text is accepted.
    long errorOffset;
};

// Everything the agent parses stays within the depth that writing and copying
// a value can take; anything deeper is refused as an invalid value where the
// first level too many opens.
TEST(JsonNesting, DepthLimitIsTheUsualParseError) {
    const std::size_t limit = json::kMaxDepth;
    const std::string brackets = "\"[[[{{{\\\"]]]}}}\"";  // a string of brackets and an escaped quote
    const DepthCase cases[] = {
        {"arrays at the limit", Nested(limit, "[", "]"), -1},
        {"arrays one over", Nested(limit + 1, "[", "]"), static_cast<long>(limit)},
        {"objects at the limit", Nested(limit, "{\"k\":", "}"), -1},
        {"objects one over", Nested(limit + 1, "{\"k\":", "}"), static_cast<long>(5 * limit)},
        {"mixed one over", Nested((limit + 1) / 2, "{\"k\":[", "]}", "[1]"), static_cast<long>(6 * (limit / 2))},
        {"brackets in strings do not count", Nested(limit, "[" + brackets + ",", "]"), -1},
        {"siblings do not add up", "[" + Nested(limit - 1, "[", "]") + "," + Nested(limit - 1, "{\"k\":", "}") + "]",
         -1},
        {"a deep value after siblings", "[" + Nested(limit - 1, "[", "]") + "," + Nested(limit, "[", "]") + "]",
         static_cast<long>(1 + (2 * (limit - 1) + 1) + 1 + (limit - 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapidjson::Document document;
        json::Parse(document, c.text);
        if (c.errorOffset < 0) {
            EXPECT_FALSE(document.HasParseError()) << json::GetParseErrorString(document);
            continue;
        }
        EXPECT_EQ(document.HasParseError() ? json::GetParseErrorString(document) : "<no error>",
                  "Invalid value. (" + std::to_string(c.errorOffset) + ")");
    }
}

// The limit itself, spelled out rather than read from json::kMaxDepth, so
// that a change to the constant shows: a much larger limit lets in nesting
// that writing and copying a value cannot take on a small stack (next test).
TEST(JsonNesting, LimitIsOneHundredTwentyEightLevels) {
    const std::string arrays128 = std::string(128, '[') + std::string(128, ']');
    const std::string arrays129 = std::string(129, '[') + std::string(129, ']');
    rapidjson::Document document;
    json::Parse(document, arrays128);
    EXPECT_FALSE(document.HasParseError()) << json::GetParseErrorString(document);
    json::Parse(document, arrays129);
    EXPECT_EQ(document.HasParseError() ? json::GetParseErrorString(document) : "<no error>", "Invalid value. (128)");

    // The same through json::ParseObject, which the task and update readers use:
    // each level is five characters, so the 129th opens at 640.
    EXPECT_EQ(ErrorOf([] { json::ParseObject(Nested(128, "{\"k\":", "}")); }), "<no error>");
    EXPECT_EQ(ErrorOf([] { json::ParseObject(Nested(129, "{\"k\":", "}")); }), "Invalid value. (640)");
}

// Runs `body` on a thread of its own whose stack is `stackSize` bytes.
void OnSmallStack(std::size_t stackSize, std::function<void()> body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    const std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> destroy(&attributes, pthread_attr_destroy);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
    auto run = [](void* call) -> void* {
        (*static_cast<std::function<void()>*>(call))();
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
    pthread_join(thread, nullptr);
}

// Writing a value out and copying (and comparing) it recurse once per level,
// so the depth limit is what keeps a parsed document from overflowing a
// thread's stack afterwards. 64 KiB, far below any thread stack the agent
// runs on, holds a document at the limit with room to spare: 128 levels take
// about 35 KiB in the sanitizer build (its frames are twice a plain debug
// build's), which overflows 64 KiB at about 230 levels, a plain debug build
// at about 470 and an optimized one at about 630. A limit raised far past
// those lets in a document that ends this test on a stack overflow.
TEST(JsonNesting, DocumentAtTheLimitIsWrittenAndCopiedOnASmallStack) {
    constexpr std::size_t kStackSize = 64 * 1024;
    // Objects and arrays by turns, json::kMaxDepth levels in all.
    std::string text;
    for (std::size_t level = 0; level < json::kMaxDepth; ++level) {
        text += level % 2 == 0 ? "{\"k\":" : "[";
    }
    text += "1";
    for (std::size_t level = json::kMaxDepth; level-- > 0;) {
        text += level % 2 == 0 ? "}" : "]";
    }
    rapidjson::Document document;
    json::Parse(document, text);
    ASSERT_FALSE(document.HasParseError()) << json::GetParseErrorString(document);

    std::string written;
    bool copiedEqual = false;
    OnSmallStack(kStackSize, [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        written.assign(buffer.GetString(), buffer.GetSize());
        rapidjson::Document copy;
        copy.CopyFrom(document, copy.GetAllocator());
        copiedEqual = copy == document;
    });
    EXPECT_EQ(written, text);
    EXPECT_TRUE(copiedEqual);
}

class Feature : public json::SerializableInterface {
public:
    Feature(std::string name, bool enabled) : name_(std::move(name)), enabled_(enabled) {}
    void ToJson(json::ValueBuilder& builder) const override {
        builder.AddMember("name", name_).AddMember("enabled", enabled_);
    }

private:
    std::string name_;
    bool enabled_;
};

class Features : public json::SerializableInterface {
public:
    void ToJson(json::ValueBuilder& builder) const override {
        builder.AddMember("first", Feature("a", true));
        builder.AddMember("note", "literal stays a string");
    }
};

TEST(JsonBuilders, SerializeNestsInMemberOrder) {
    EXPECT_EQ(json::Serialize(Features()),
              R"({"first":{"name":"a","enabled":true},"note":"literal stays a string"})");
}

TEST(JsonBuilders, ValueBuilderMovesMutableAndCopiesReadOnly) {
    rapidjson::Document document;
    json::ValueBuilder builder(document);
    rapidjson::Value moved(rapidjson::kArrayType);
    moved.PushBack(1, document.GetAllocator());
    const rapidjson::Value copied("kept");
    builder.AddMember("moved", moved).AddMember("copied", copied).AddMember("x", std::string("1")).AddMember("x", false);
    EXPECT_TRUE(moved.IsNull());
    EXPECT_STREQ(copied.GetString(), "kept");
    ASSERT_TRUE(builder.GetValue().IsObject());
    EXPECT_EQ(builder.GetValue().MemberCount(), 4u);
    EXPECT_EQ(json::ParseString(builder.GetValue(), "x"), "1");  // first of the two
    builder.SetString("now a string");
    EXPECT_STREQ(builder.GetValue().GetString(), "now a string");
}

TEST(JsonBuilders, BodyBuilder) {
    EXPECT_EQ(json::BodyBuilder().Finish(), "{}");

    rapidjson::Document source;
    source.Parse(R"({"k":[1,"two"]})");
    json::BodyBuilder body;
    body.AddProperty("a", std::string("1")).AddProperty("a", "2").AddProperty("v", source["k"]);
    body.AddProperty(std::string("n\0m", 3), std::string("x\0y", 3));  // taken up to the NUL
    EXPECT_EQ(body.Finish(), R"({"a":"1","a":"2","v":[1,"two"],"n":"x"})");
    EXPECT_EQ(source["k"].Size(), 2u);
}

}  // namespace
