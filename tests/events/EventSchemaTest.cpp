/*
 * Exercises the event schema helpers: VerifyEvent on buffers that FlatBufferBuilder writes by hand
 * or that byte edits damage, ReadEventKeys on events with and without key fields, the source and
 * event type name tables, and MakeEventFromJson. Each verification case pairs bytes with the
 * length handed to the verifier and the expected verdict, so union members, required fields,
 * FlexBuffer fields and the table visit limit can each be checked on their own.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "common/FbConverter.h"
#include "events/EventSchema.h"

namespace Zembrix::Kzp::Test {
namespace {

namespace Ev = Zembrix::Kzp::Event;
namespace PE = Zembrix::Kzp::PolicyEvent;
using Bytes = std::vector<std::uint8_t>;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Copies the finished bytes out, since the builder's memory goes with the builder.
Bytes Finished(FlatBufferBuilder& fbb) {
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Root offset 8; vtable at 4 (no fields); table at 8.
const Bytes kSmallestEvent = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};

// The member is built first because a FlatBuffers table cannot be started while another is open;
// the tag is a raw number, so tests can set tags the union does not name.
Bytes EventWithPayload(std::uint8_t tag, const std::function<Offset<void>(FlatBufferBuilder&)>& payload) {
    FlatBufferBuilder fbb;
    const Offset<void> member = payload(fbb);
    Ev::EMEventBuilder event(fbb);
    event.add_srcType(Ev::SrcType_AVManager);
    event.add_payload_type(static_cast<Ev::PayloadType>(tag));
    event.add_payload(member);
    fbb.Finish(event.Finish());
    return Finished(fbb);
}

// A table with no fields at all.
Offset<void> EmptyTable(FlatBufferBuilder& fbb) {
    return Offset<void>(fbb.EndTable(fbb.StartTable()));
}

// Builds the member table by hand and puts eventData as a byte vector into field index 18, so
// bytes that are not a FlexBuffer can be placed there too.
Bytes WinDefEvent(const Bytes& eventData) {
    FlatBufferBuilder fbb;
    const auto data = fbb.CreateVector(eventData);
    const auto start = fbb.StartTable();
    fbb.AddOffset(flatbuffers::FieldIndexToOffset(18), data);
    const Offset<void> winDef(fbb.EndTable(start));
    PE::PolicyEventPayloadBuilder policyEvent(fbb);
    policyEvent.add_Payload_type(PE::PayloadType_Event_WinDefEventPayload);
    policyEvent.add_Payload(winDef);
    const auto member = policyEvent.Finish();
    Ev::EMEventBuilder event(fbb);
    event.add_payload_type(Ev::PayloadType_PolicyEvent_PolicyEventPayload);
    event.add_payload(member.Union());
    fbb.Finish(event.Finish());
    return Finished(fbb);
}

// A FlexBuffer map with one string entry, used as the well-formed field value.
Bytes ValidFlexBuffer() {
    flexbuffers::Builder flex;
    flex.Map([&] { flex.String("threat", "eicar"); });
    flex.Finish();
    return flex.GetBuffer();
}

struct VerifyCase {
    const char* name;
    Bytes bytes;
    // Length handed to the verifier; the buffer's own size when negative.
    long long length;
    bool accepted;
};

std::vector<VerifyCase> VerifyCases() {
    // A root offset of 0 would place the table on top of the root offset itself.
    Bytes rootZero = kSmallestEvent;
    rootZero[0] = 0;
    Bytes rootOutside = kSmallestEvent;
    // 12 equals the buffer size, so the table would start past the last byte.
    rootOutside[0] = 12;
    return {
        {"TwelveBytesWithEmptyVtable", kSmallestEvent, -1, true},
        {"ElevenBytes", kSmallestEvent, 11, false},
        {"NoBytes", kSmallestEvent, 0, false},
        {"RootOffsetZero", rootZero, -1, false},
        {"RootOffsetPastTheEnd", rootOutside, -1, false},
        {"LengthAtTheSizeLimit", kSmallestEvent, static_cast<long long>(Em::kMaxEventBufferSize), false},
        // The member offset points at an empty table that no member check
        // would accept as AVScanProgressPayload (TaskId is required).
        {"UnassignedTagIsNotExamined", EventWithPayload(4, EmptyTable), -1, true},
        {"TagAboveTheUnionIsNotExamined", EventWithPayload(42, EmptyTable), -1, true},
        {"MissingRequiredField", EventWithPayload(Ev::PayloadType_AVScanProgressPayload, EmptyTable), -1, false},
        {"RequiredFieldPresent",
         EventWithPayload(Ev::PayloadType_AVScanProgressPayload,
                          [](FlatBufferBuilder& fbb) {
                              return Ev::CreateAVScanProgressPayloadDirect(fbb, "task-1").Union();
                          }),
         -1, true},
        {"FlexBufferFieldValid", WinDefEvent(ValidFlexBuffer()), -1, true},
        {"FlexBufferFieldNotAFlexBuffer", WinDefEvent({0x01, 0x02, 0xff}), -1, false},
    };
}

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyEventTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyEventTest, AcceptsOnlyWellFormedEvents) {
    const VerifyCase& c = GetParam();
    // A negative length stands for the whole buffer; ElevenBytes cuts one byte off the 12.
    const std::size_t length = c.length < 0 ? c.bytes.size() : static_cast<std::size_t>(c.length);
    EXPECT_EQ(Em::VerifyEvent(c.bytes.data(), length), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Events, VerifyEventTest, ::testing::ValuesIn(VerifyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyEvent, NullBufferIsRefused) {
    // A null pointer is refused even with a non-zero length.
    EXPECT_FALSE(Em::VerifyEvent(nullptr, 64));
}

TEST(VerifyEvent, TableVisitsAreLimitedToOneMillion) {
    // Event, policy event and report make three tables; every element of the
    // vector is one more visit of the same small table.
    for (const auto& [elements, accepted] : {std::pair{999'997u, true}, std::pair{999'998u, false}}) {
        FlatBufferBuilder fbb;
        const auto update = Zembrix::Kzp::PM::CreateUpdateDescriptionDirect(fbb, "KB1");
        // Every element reuses the same offset, so the buffer stays small while the visits grow.
        const std::vector<Offset<Zembrix::Kzp::PM::UpdateDescription>> updates(elements, update);
        const auto report = Ev::PM::CreateAvailableUpdates(fbb, fbb.CreateVector(updates));
        PE::PolicyEventPayloadBuilder policyEvent(fbb);
        policyEvent.add_Payload_type(PE::PayloadType_Event_PM_AvailableUpdates);
        policyEvent.add_Payload(report.Union());
        const auto member = policyEvent.Finish();
        Ev::EMEventBuilder event(fbb);
        event.add_payload_type(Ev::PayloadType_PolicyEvent_PolicyEventPayload);
        event.add_payload(member.Union());
        fbb.Finish(event.Finish());
        EXPECT_EQ(Em::VerifyEvent(fbb.GetBufferPointer(), fbb.GetSize()), accepted) << elements;
    }
}

TEST(ReadEventKeys, AbsentFieldsReadAsAny) {
    // The smallest event holds no fields, so both keys read as 0, the wildcard value.
    const Em::EventKeys keys = Em::ReadEventKeys(kSmallestEvent.data());
    EXPECT_EQ(keys.srcType, 0);
    EXPECT_EQ(keys.eventType, 0);
    const EventBuffer event = MakeEvent(23, 52);
    EXPECT_EQ(Em::ReadEventKeys(event.data()).srcType, 23);
    EXPECT_EQ(Em::ReadEventKeys(event.data()).eventType, 52);
}

struct NameCase {
    bool source;
    int value;
    const char* name;
};

// 0 prints ANY; unassigned values such as 7 and values past the named range such as 25, 67 or
// 0xffff print an empty string.
TEST(EventTypeNames, UnassignedAndOutOfRangeValuesPrintEmpty) {
    const NameCase cases[] = {
        {true, 0, "ANY"},       {true, 3, "AVManager"}, {true, 24, "ThirdPartyAVManager"},
        {true, 7, ""},          {true, 25, ""},         {true, 0xffff, ""},
        {false, 0, "ANY"},      {false, 11, "AVScanProgress"}, {false, 66, "RQLSCheckUpdateStatus"},
        {false, 7, ""},         {false, 67, ""},        {false, 0xffff, ""},
    };
    for (const NameCase& c : cases) {
        const auto value = static_cast<std::uint16_t>(c.value);
        EXPECT_STREQ(c.source ? Em::SrcTypeName(value) : Em::EventTypeName(value), c.name)
            << (c.source ? "source " : "event type ") << c.value;
    }
}

TEST(MakeEventFromJson, BuildsAVerifiableEventAndSkipsUnknownMembers) {
    // The unknown member with a nested object is skipped, and the enums and union are given by
    // name.
    const EventBuffer event = Em::MakeEventFromJson(
        R"({"srcType":"AVManager","eventType":"AVScanProgress","timestamp":42,"unknownMember":{"x":1},)"
        R"("payload_type":"AVScanProgressPayload","payload":{"TaskId":"task-7"},"acknowledge":"REQUIRED"})");
    ASSERT_TRUE(Em::VerifyEvent(event.data(), event.size()));
    const Ev::EMEvent* root = Ev::GetEMEvent(event.data());
    EXPECT_EQ(root->srcType(), Ev::SrcType_AVManager);
    EXPECT_EQ(root->eventType(), Ev::EventType_AVScanProgress);
    EXPECT_EQ(root->timestamp(), 42u);
    EXPECT_EQ(root->acknowledge(), Ev::Acknowledge_REQUIRED);
    ASSERT_NE(root->payload_as_AVScanProgressPayload(), nullptr);
    EXPECT_EQ(root->payload_as_AVScanProgressPayload()->TaskId()->str(), "task-7");
}

TEST(MakeEventFromJson, RefusesTextThatDoesNotFitTheSchema) {
    // Text that is not JSON, an unknown enum name, and a payload without its required TaskId all
    // throw FbConversionError.
    const char* texts[] = {
        "not json",
        R"({"srcType":"NoSuchSource"})",
        R"({"payload_type":"AVScanProgressPayload","payload":{}})",
    };
    for (const char* text : texts) {
        EXPECT_THROW(Em::MakeEventFromJson(text), FbConversionError) << text;
    }
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
