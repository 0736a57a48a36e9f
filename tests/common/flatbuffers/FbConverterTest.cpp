/*
 * Tests FbConverter, which maps a source schema name to an embedded binary schema and converts
 * between one-line JSON text and FlatBuffers binaries of that schema's root table. Most tests
 * build a converter, parse a text into a buffer, check it with the generated accessors or
 * verifier, and print it back, expecting the identical string. Other tests cover name mapping,
 * constructor errors, and unknown or malformed input. They also cover union payloads, schemas
 * without a root type, printing a single table, and verification against a schema file on disk.
 * ErrorOf turns a thrown FbConversionError into its message, so cases compare exact texts.
 */
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <flatbuffers/util.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/FbConverter.h"
#include "common/SchemaResources.h"
#include "event_generated.h"
#include "tasks/UpdateAgentArgs_generated.h"
#include "tasks/UpdateFeatureSetArgs_generated.h"

namespace {

using Zembrix::Kzp::FbConversionError;
using Zembrix::Kzp::FbConverter;
using Zembrix::Kzp::FbNoSuchFileError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace UA = Zembrix::Kzp::RemInst::UpdateAgent;
namespace UFS = Zembrix::Kzp::RemInst::UpdateFeatureSet;
namespace Ev = Zembrix::Kzp::Event;

// Source-style names; the converter derives the binary resource name from them.
constexpr const char* kUpdateAgentSchema = "tasks/UpdateAgentArgs.fbs";
constexpr const char* kFeatureSetSchema = "tasks/UpdateFeatureSetArgs.fbs";

// The text follows the converter's print layout exactly: a space after each colon, none after
// commas, and members in print order. Round-trip tests can therefore compare output to it byte for
// byte.
const std::string kFullUpdateAgentJson =
    R"({"maintenance_window": {"time_from": "01:00:00","time_to": "05:30:00","days_of_week": ["MONDAY","FRIDAY"]},)"
    R"("installer_url": "http://127.0.0.1/installer","installer_version": {"release_name": "spring","release_id": "42",)"
    R"("build": "7"},"suspend_bitlocker": true})";

// Runs fn and returns the what() text of an FbConversionError it throws. Other exceptions
// propagate, and a normal return yields a marker that matches no expected message.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const FbConversionError& e) {
        return e.what();
    }
    return "<no FbConversionError>";
}

// One Exists case: a source name and whether a binary schema should be found for it.
struct ExistsCase {
    const char* name;
    bool exists;
};

TEST(FbConverterExists, MapsSourceNamesToEmbeddedBinarySchemas) {
    // The cases show the mapping: the last three characters are swapped for "bfbs". So "event.xyz"
    // finds "event.bfbs", while "tasks/UpdateAgentArgs.bfbs" turns into a name ending ".bbfbs"
    // that is not in the table; "" and "ab" report false.
    const ExistsCase cases[] = {
        {"tasks/UpdateAgentArgs.fbs", true},
        {"tasks/UpdateFeatureSetArgs.fbs", true},
        {"event.fbs", true},
        {"tasks\\UpdateAgentArgs.fbs", true},    // backslashes become slashes
        {"tasks/UpdateAgentArgs.bfbs", false},   // only three characters are replaced
        {"event.xyz", true},                     // the replaced characters are not checked
        {"Event.fbs", false},                    // case matters
        {"tasks/UpdateAgentArgs", false},
        {"", false},
        {"ab", false},
    };
    for (const ExistsCase& c : cases) {
        // The name is streamed into the failure output so a failing case identifies itself.
        EXPECT_EQ(FbConverter::Exists(c.name), c.exists) << c.name;
    }
}

TEST(FbConverterConstruction, UnknownSchemaNamesTheMappedResource) {
    // Building inside the lambda lets ErrorOf catch the constructor's throw. The message names the
    // mapped resource, not the name passed in.
    const std::string text = ErrorOf([] { FbConverter converter("tasks/Missing.fbs"); });
    EXPECT_EQ(text, "no such file: tasks/Missing.bfbs");
    // A binary name given directly fails, because the mapping turns it into ".bbfbs".
    EXPECT_THROW(FbConverter("tasks/UpdateAgentArgs.bfbs"), FbNoSuchFileError);
    // Both errors belong to the invalid-argument family that callers catch.
    EXPECT_THROW(FbConverter("nope.fbs"), std::invalid_argument);
}

TEST(FbConverterConstruction, EveryEmbeddedSchemaBuildsAConverter) {
    // Walks the table up to its null-name terminator. Each binary name has its last four
    // characters replaced by "fbs", e.g. "event.bfbs" becomes "event.fbs", and a converter must
    // build from that name.
    for (const ResourceFile* record = _resource_files; record->name != nullptr; ++record) {
        std::string source = record->name;
        source.replace(source.size() - 4, 4, "fbs");
        EXPECT_NO_THROW(FbConverter converter(source.c_str())) << source;
    }
}

// A constructor must leave flatbuffers' process-wide file access alone: other
// threads may be reading files through it at the same time.
bool CountingLoadFile(const char*, bool, std::string*) {
    // A static atomic lets the hook be entered from several threads without a data race.
    static std::atomic<int> calls{0};
    ++calls;
    // Returning false makes every load through the library's hook fail. A converter that read its
    // schema through this hook could not be built.
    return false;
}
// Reports every path as absent.
bool CountingFileExists(const char*) {
    return false;
}

// Installs both counting hooks, then builds one converter that succeeds and one that throws, then
// restores the saved hooks. Each Set call returns the hook it replaces. Getting the counting hooks
// back shows that neither constructor replaced them.
TEST(FbConverterConstruction, LeavesTheLibraryFileHooksInPlace) {
    flatbuffers::LoadFileFunction previousLoad = flatbuffers::SetLoadFileFunction(&CountingLoadFile);
    flatbuffers::FileExistsFunction previousExists = flatbuffers::SetFileExistsFunction(&CountingFileExists);
    {
        // Must succeed although both hooks fail every request, because the schema comes from the
        // embedded table.
        FbConverter converter("event.fbs");
        EXPECT_THROW(FbConverter("missing.fbs"), FbNoSuchFileError);
    }
    // Restoring and checking happen in one call: the returned value is the hook being removed.
    EXPECT_EQ(flatbuffers::SetLoadFileFunction(previousLoad), &CountingLoadFile);
    EXPECT_EQ(flatbuffers::SetFileExistsFunction(previousExists), &CountingFileExists);
}

TEST(UpdateAgentArgsConversion, RoundTripKeepsEveryFieldAndOrder) {
    // Parses the full text, verifies the binary, reads fields through the generated accessors,
    // then prints it back and validates it with the converter.
    FbConverter converter(kUpdateAgentSchema);
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(kFullUpdateAgentJson);

    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    // ASSERT stops the test before accessors read a buffer that failed verification.
    ASSERT_TRUE(UA::VerifyUpdateAgentArgsBuffer(verifier));
    const UA::UpdateAgentArgs* args = UA::GetUpdateAgentArgs(buffer.data());
    ASSERT_NE(args->maintenance_window(), nullptr);
    EXPECT_EQ(args->maintenance_window()->time_from()->str(), "01:00:00");
    ASSERT_EQ(args->maintenance_window()->days_of_week()->size(), 2u);
    // Index 1 holds FRIDAY, so list order from the text is kept.
    EXPECT_EQ(args->maintenance_window()->days_of_week()->Get(1), UA::DayOfWeek_FRIDAY);
    EXPECT_EQ(args->installer_version()->release_id()->str(), "42");
    EXPECT_TRUE(args->suspend_bitlocker());

    // Exact equality checks member order and spacing as well as values.
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(buffer.data()), kFullUpdateAgentJson);
    EXPECT_TRUE(converter.ValidateFlatbuffer(buffer.data(), buffer.size()));
}

TEST(UpdateAgentArgsConversion, OutputListsDefaultsAndEnumNamesOnOneLine) {
    FbConverter converter(kUpdateAgentSchema);
    // An empty object still yields a valid buffer. Printing it lists only the scalar
    // suspend_bitlocker with its default false, while absent tables and strings are left out.
    flatbuffers::DetachedBuffer empty = converter.GenerateFlatbufferFromJson("{}");
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(empty.data()), R"({"suspend_bitlocker": false})");

    // Enumeration values given as numbers come back as their names.
    flatbuffers::DetachedBuffer numeric = converter.GenerateFlatbufferFromJson(
        R"({"maintenance_window": {"time_from": "22:00:00","time_to": "02:00:00","days_of_week": [0,6]}})");
    // The numbers 0 and 6 in days_of_week print as SUNDAY and SATURDAY.
    const std::string json = converter.GenerateJsonFromFlatbuffer(numeric.data());
    EXPECT_EQ(json,
              R"({"maintenance_window": {"time_from": "22:00:00","time_to": "02:00:00",)"
              R"("days_of_week": ["SUNDAY","SATURDAY"]},"suspend_bitlocker": false})");
    // The whole document prints on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(UpdateAgentArgsConversion, UnknownMembersAreSkippedWithTheirWholeValue) {
    // Members the schema lacks ("installerUrl", "nested", "extra") are skipped with their whole
    // value. This includes nested arrays, objects, null, and a "}" inside a string, and none of
    // these ends the enclosing object early.
    FbConverter converter(kUpdateAgentSchema);
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(
        R"({"installerUrl": "x","nested": {"a": [1,{"b": null}],"c": "}"},"installer_url": "u",)"
        R"("maintenance_window": {"time_from": "1","time_to": "2","days_of_week": [],"extra": [true]}})");
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(buffer.data()),
              R"({"maintenance_window": {"time_from": "1","time_to": "2","days_of_week": []},)"
              R"("installer_url": "u","suspend_bitlocker": false})");
}

// One parse failure: a label, the input text and a fragment expected in the message.
struct BadJsonCase {
    const char* what;
    const char* json;
    const char* detail;  // part of the parser's message, or empty
};

TEST(UpdateAgentArgsConversion, TextThatDoesNotFitTheSchemaFailsAndTheConverterStaysUsable) {
    // The first four cases are well-formed JSON that breaks the schema: missing required fields or
    // an unknown enum name. The rest are not valid JSON objects for this root.
    const BadJsonCase cases[] = {
        {"missing required time_to", R"({"maintenance_window": {"time_from": "1","days_of_week": []}})", "time_to"},
        {"missing required days_of_week", R"({"maintenance_window": {"time_from": "1","time_to": "2"}})",
         "days_of_week"},
        {"missing required build", R"({"installer_version": {"release_id": "1"}})", "build"},
        {"unknown enum name", R"({"maintenance_window": {"time_from": "1","time_to": "2","days_of_week": ["FUNDAY"]}})",
         "FUNDAY"},
        {"unquoted member name", R"({installer_url:"u"})", ""},
        {"trailing comma", R"({"installer_url": "u",})", ""},
        {"wrong type", R"({"installer_url": 5})", ""},
        {"not an object", R"(["installer_url"])", ""},
        {"empty text", "", ""},
    };
    // One converter serves every case, so each failure must leave it able to parse the next text.
    FbConverter converter(kUpdateAgentSchema);
    for (const BadJsonCase& c : cases) {
        const std::string text = ErrorOf([&] { converter.GenerateFlatbufferFromJson(c.json); });
        EXPECT_THAT(text, StartsWith("Unable to parse json: ")) << c.what;
        // An empty detail matches any message, so those cases check only the prefix.
        EXPECT_THAT(text, HasSubstr(c.detail)) << c.what;
    }
    // After all nine failures the same converter still parses and prints correctly.
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(R"({"suspend_bitlocker": true})");
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(buffer.data()), R"({"suspend_bitlocker": true})");
}

TEST(UpdateFeatureSetArgsConversion, BuilderOutputTurnsIntoTheTaskArgumentText) {
    // Builds the buffer with generated builder code instead of the converter, prints it, parses
    // the text back, and checks the reparsed buffer through accessors and by printing again. 1024
    // is only the builder's starting size.
    flatbuffers::FlatBufferBuilder fbb(1024);
    auto add = fbb.CreateVectorOfStrings({"AV", "EDR"});
    // An explicitly empty vector is stored and prints as [].
    auto remove = fbb.CreateVectorOfStrings(std::vector<std::string>{});
    auto addresses = fbb.CreateVectorOfStrings({"backend.local"});
    auto proto = fbb.CreateString("https");
    // The final argument lands in WDQPort, as the expected text shows.
    fbb.Finish(UFS::CreateUpdateFeatureSetArgs(fbb, add, remove, addresses, proto, 9877));

    FbConverter converter(kFeatureSetSchema);
    const std::string json = converter.GenerateJsonFromFlatbuffer(fbb.GetBufferPointer());
    EXPECT_EQ(json,
              R"({"add_components": ["AV","EDR"],"remove_components": [],"WDQAddresses": ["backend.local"],)"
              R"("WDQProto": "https","WDQPort": 9877})");

    flatbuffers::DetachedBuffer back = converter.GenerateFlatbufferFromJson(json);
    const UFS::UpdateFeatureSetArgs* args = UFS::GetUpdateFeatureSetArgs(back.data());
    EXPECT_EQ(args->WDQPort(), 9877u);
    EXPECT_EQ(args->add_components()->Get(1)->str(), "EDR");
    // Printing the reparsed buffer gives the same text, so conversion is stable in both
    // directions.
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(back.data()), json);
}

TEST(UpdateFeatureSetArgsConversion, AbsentFieldsAreLeftOutExceptScalarDefaults) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    auto add = fbb.CreateVectorOfStrings(std::vector<std::string>{});
    auto remove = fbb.CreateVectorOfStrings({"VA"});
    // Only the two vectors are passed. WDQAddresses and WDQProto are absent and left out of the
    // output, while the scalar WDQPort still prints with its default 0.
    fbb.Finish(UFS::CreateUpdateFeatureSetArgs(fbb, add, remove));

    FbConverter converter(kFeatureSetSchema);
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(fbb.GetBufferPointer()),
              R"({"add_components": [],"remove_components": ["VA"],"WDQPort": 0})");
}

TEST(FbConverterJson, EventWithUnionPayloadConvertsAndVerifies) {
    FbConverter converter("event.fbs");
    // A union is written as payload_type, naming the member table, followed by a payload object.
    // Enum fields such as srcType and acknowledge are written by name.
    const std::string json =
        R"({"srcType": "AVManager","srcId": "av","eventType": "AVScanProgress","timestamp": 17,)"
        R"("payload_type": "AVScanProgressPayload","payload": {"TaskId": "t-1"},"eventId": "e","acknowledge": "REQUIRED"})";
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(json);

    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    ASSERT_TRUE(Ev::VerifyEMEventBuffer(verifier));
    const Ev::EMEvent* event = Ev::GetEMEvent(buffer.data());
    EXPECT_EQ(event->srcType(), Ev::SrcType_AVManager);
    EXPECT_EQ(event->eventType(), Ev::EventType_AVScanProgress);
    // payload_as_ returns null when the stored tag names another member, so the ASSERT guards the
    // dereference below.
    ASSERT_NE(event->payload_as_AVScanProgressPayload(), nullptr);
    EXPECT_EQ(event->payload_as_AVScanProgressPayload()->TaskId()->str(), "t-1");
    EXPECT_EQ(converter.GenerateJsonFromFlatbuffer(buffer.data()), json);

    // The payload's required field is enforced when parsing, too.
    EXPECT_THAT(ErrorOf([&] {
                    // An empty payload object lacks TaskId, so parsing fails with the common
                    // prefix.
                    converter.GenerateFlatbufferFromJson(
                        R"({"payload_type": "AVScanProgressPayload","payload": {}})");
                }),
                StartsWith("Unable to parse json: "));
}

TEST(FbConverterJson, SchemaWithoutRootTypeBuildsButConvertsNothing) {
    // This schema declares no root type. Construction succeeds, but parsing fails, printing throws
    // a message naming the missing root type, and validation returns false.
    FbConverter converter("advanced_restart_settings.fbs");
    EXPECT_THAT(ErrorOf([&] { converter.GenerateFlatbufferFromJson(R"({"MaxPostpones": 1})"); }),
                StartsWith("Unable to parse json: "));
    // Sixteen zero bytes stand in as input; the expected message concerns the schema, not the
    // data.
    const std::uint8_t bytes[16] = {};
    EXPECT_EQ(ErrorOf([&] { converter.GenerateJsonFromFlatbuffer(bytes); }),
              "Couldn't serialize binary data to JSON: the schema declares no root type");
    EXPECT_FALSE(converter.ValidateFlatbuffer(bytes, sizeof(bytes)));
}

TEST(FbConverterJson, DataTheSchemaCannotDescribeFailsToPrint) {
    // Tag 4 of the payload union is unassigned: verifiers accept it, but it
    // cannot be printed as JSON.
    flatbuffers::FlatBufferBuilder fbb;
    // A plain string offset is stored in the union slot through Union().
    auto payload = fbb.CreateString("x");
    Ev::EMEventBuilder event(fbb);
    // The cast forces tag 4 past the generated enum's type checks.
    event.add_payload_type(static_cast<Ev::PayloadType>(4));
    event.add_payload(payload.Union());
    fbb.Finish(event.Finish());

    FbConverter converter("event.fbs");
    // Printing fails with the mismatch message, yet the generated verifier below accepts the same
    // buffer. The two checks do not agree on every input.
    EXPECT_EQ(ErrorOf([&] { converter.GenerateJsonFromFlatbuffer(fbb.GetBufferPointer()); }),
              "Couldn't serialize binary data to JSON: the data does not match the schema");
    flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
    EXPECT_TRUE(Ev::VerifyEMEventBuffer(verifier));
}

TEST(FbConverterJson, PrintsATableInsideABufferByItsTypeName) {
    // GenerateJsonFromFlatbufferTable prints one table given a pointer to it and its fully
    // qualified type name. A name the schema lacks gives the mismatch error.
    FbConverter converter(kUpdateAgentSchema);
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(kFullUpdateAgentJson);
    const UA::UpdateAgentArgs* args = UA::GetUpdateAgentArgs(buffer.data());
    // The accessor returns a pointer into the buffer, and the cast hands it over as raw bytes.
    const auto* version = reinterpret_cast<const std::uint8_t*>(args->installer_version());

    EXPECT_EQ(converter.GenerateJsonFromFlatbufferTable(version, "Zembrix.Kzp.RemInst.UpdateAgent.SoftwareVersion"),
              R"({"release_name": "spring","release_id": "42","build": "7"})");
    EXPECT_EQ(ErrorOf([&] { converter.GenerateJsonFromFlatbufferTable(version, "NoSuchTable"); }),
              "Couldn't serialize binary data (flatbuffer table) to JSON: the data does not match the schema");
}

TEST(FbConverterVerify, ChecksBuffersAgainstTheRootTable) {
    // ValidateFlatbuffer checks a buffer against the root table. It returns false, rather than
    // throwing, for truncated, null, too short or altered input.
    FbConverter converter(kUpdateAgentSchema);
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(kFullUpdateAgentJson);
    EXPECT_TRUE(converter.ValidateFlatbuffer(buffer.data(), buffer.size()));
    // Half the length cuts off data that the buffer's offsets point to.
    EXPECT_FALSE(converter.ValidateFlatbuffer(buffer.data(), buffer.size() / 2));
    EXPECT_FALSE(converter.ValidateFlatbuffer(nullptr, 0));
    // Too short to hold the root offset: refused without reading a byte
    // (each buffer is allocated at exactly its length).
    for (std::size_t length = 0; length < 4; ++length) {
        // make_unique of an array value-initialises, so the bytes are zero. Even length 0 gives a
        // non-null pointer, so the null case above is not what rejects these.
        const auto bytes = std::make_unique<std::uint8_t[]>(length);
        EXPECT_FALSE(converter.ValidateFlatbuffer(bytes.get(), length)) << length;
    }

    // The same buffer is no valid event: its strings sit where event
    // scalars would be read.
    std::vector<std::uint8_t> garbage(buffer.data(), buffer.data() + buffer.size());
    // Overwriting the first byte changes the root offset, so verification follows it to the wrong
    // place.
    garbage[0] = 0xff;
    EXPECT_FALSE(converter.ValidateFlatbuffer(garbage.data(), garbage.size()));
}

TEST(FbConverterVerify, StaticVerifyReadsTheSchemaFromDisk) {
    // VerifyFlatbuffer is static and reads a binary schema from a file path. The test writes the
    // embedded UpdateAgentArgs schema and a junk file into a temporary directory. It checks a good
    // buffer, a truncated one and the junk schema, then a path that does not exist.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "fbverify";
    std::filesystem::create_directories(dir);
    const std::filesystem::path schemaFile = dir / "UpdateAgentArgs.bfbs";
    std::string bytes;
    ASSERT_TRUE(LoadResource("tasks/UpdateAgentArgs.bfbs", &bytes));
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(schemaFile, std::ios::binary) << bytes;
    const std::filesystem::path junkFile = dir / "junk.bfbs";
    std::ofstream(junkFile, std::ios::binary) << "not a schema at all";

    FbConverter converter(kUpdateAgentSchema);
    flatbuffers::DetachedBuffer buffer = converter.GenerateFlatbufferFromJson(kFullUpdateAgentJson);
    EXPECT_TRUE(FbConverter::VerifyFlatbuffer(buffer.data(), buffer.size(), schemaFile.string()));
    EXPECT_FALSE(FbConverter::VerifyFlatbuffer(buffer.data(), 8, schemaFile.string()));
    // An unreadable schema file gives false rather than an exception.
    EXPECT_FALSE(FbConverter::VerifyFlatbuffer(buffer.data(), buffer.size(), junkFile.string()));

    const std::string missing = (dir / "missing.bfbs").string();
    // Unlike the constructor, the missing path is reported exactly as given, with no name mapping.
    EXPECT_EQ(ErrorOf([&] { FbConverter::VerifyFlatbuffer(buffer.data(), buffer.size(), missing); }),
              "no such file: " + missing);
    std::filesystem::remove_all(dir);
}

TEST(FbConverterThreads, EightThreadsBuildConvertersAtOnce) {
    // Eight threads each run twenty passes. A pass builds two converters, round-trips a text
    // through each, then builds one for a missing schema. The expected FbNoSuchFileError ends each
    // pass. A text mismatch, any other exception, or a missing-schema constructor that returns
    // counts as a failure.
    const std::string eventJson =
        R"({"srcType": "TaskManager","srcId": "","eventType": "TaskProgress","timestamp": 0,)"
        R"("payload_type": "StringPayload","payload": {"payload": "p"},"acknowledge": "UNKNOWN"})";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    FbConverter args(kUpdateAgentSchema);
                    auto argsBuffer = args.GenerateFlatbufferFromJson(kFullUpdateAgentJson);
                    FbConverter event("event.fbs");
                    auto eventBuffer = event.GenerateFlatbufferFromJson(eventJson);
                    if (args.GenerateJsonFromFlatbuffer(argsBuffer.data()) != kFullUpdateAgentJson ||
                        event.GenerateJsonFromFlatbuffer(eventBuffer.data()) != eventJson) {
                        ++failures;
                    }
                    FbConverter missing("tasks/Missing.fbs");
                    // Reached only if the constructor above did not throw.
                    ++failures;
                } catch (const FbNoSuchFileError&) {
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // Every thread is joined before the shared counter is read.
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
