#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>

#include "event_generated.h"

namespace {

namespace Ev = Zembrix::Kzp::Event;
namespace PE = Zembrix::Kzp::PolicyEvent;
namespace Pol = Zembrix::Kzp::Policy;
namespace V1 = Zembrix::Kzp::Policy::ScheduleV1;
using flatbuffers::FieldIndexToOffset;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using Bytes = std::vector<std::uint8_t>;

bool Verify(const std::uint8_t* data, std::size_t size) {
    flatbuffers::Verifier verifier(data, size);
    return Ev::VerifyEMEventBuffer(verifier);
}
bool Verify(const Bytes& bytes) {
    return Verify(bytes.data(), bytes.size());
}

Bytes Finish(FlatBufferBuilder& fbb, Offset<Ev::EMEvent> event) {
    fbb.Finish(event);
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// A table built slot by slot, so that the field ids come from the test and
// not from the generated code.
Offset<void> RawTable(FlatBufferBuilder& fbb, const std::vector<std::pair<int, Offset<void>>>& fields) {
    const auto start = fbb.StartTable();
    for (const auto& [id, value] : fields) {
        fbb.AddOffset(FieldIndexToOffset(static_cast<flatbuffers::voffset_t>(id)), value);
    }
    return Offset<void>(fbb.EndTable(start));
}

Offset<Ev::EMEvent> EventWith(FlatBufferBuilder& fbb, std::uint8_t tag, Offset<void> payload) {
    Ev::EMEventBuilder event(fbb);
    event.add_payload_type(static_cast<Ev::PayloadType>(tag));
    if (!payload.IsNull()) {
        event.add_payload(payload);
    }
    return event.Finish();
}

Offset<Ev::EMEvent> PolicyEventWith(FlatBufferBuilder& fbb, Offset<Pol::PolicySection> section, std::uint8_t tag,
                                    Offset<void> payload) {
    PE::PolicyEventPayloadBuilder policyEvent(fbb);
    policyEvent.add_Section(section);
    policyEvent.add_Payload_type(static_cast<PE::PayloadType>(tag));
    if (!payload.IsNull()) {
        policyEvent.add_Payload(payload);
    }
    return EventWith(fbb, Ev::PayloadType_PolicyEvent_PolicyEventPayload, policyEvent.Finish().Union());
}

// Root offset 8; vtable at 4 (4 bytes, no fields); table at 8.
const Bytes kSmallestEvent = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};

TEST(EventVerifier, SmallestEventIsTwelveBytesAndReadsAsDefaults) {
    ASSERT_TRUE(Verify(kSmallestEvent));
    const Ev::EMEvent* event = Ev::GetEMEvent(kSmallestEvent.data());
    EXPECT_EQ(event->srcType(), Ev::SrcType_ANY);
    EXPECT_EQ(event->eventType(), Ev::EventType_ANY);
    EXPECT_EQ(event->timestamp(), 0u);
    EXPECT_EQ(event->payload_type(), Ev::PayloadType_NONE);
    EXPECT_EQ(event->acknowledge(), Ev::Acknowledge_UNKNOWN);
    EXPECT_EQ(event->srcId(), nullptr);

    for (std::size_t size = 0; size < kSmallestEvent.size(); ++size) {
        EXPECT_FALSE(Verify(kSmallestEvent.data(), size)) << size << " bytes";
    }
}

TEST(EventVerifier, RootOffsetMustBeNonZeroAndInside) {
    for (std::uint8_t root : {0, 12, 0xfc}) {
        Bytes bytes = kSmallestEvent;
        bytes[0] = root;
        EXPECT_FALSE(Verify(bytes)) << int(root);
    }
}

TEST(EventVerifier, ScalarsMustBeAligned) {
    // Root offset 12; vtable at 6 with one field (srcType); table at 12 with
    // four bytes of data. The vtable entry places srcType in the table.
    const Bytes aligned = {12, 0, 0, 0, 0, 0, 6, 0, 8, 0, 4, 0, 6, 0, 0, 0, 24, 0, 0, 0};
    ASSERT_TRUE(Verify(aligned));
    EXPECT_EQ(Ev::GetEMEvent(aligned.data())->srcType(), Ev::SrcType_ThirdPartyAVManager);
    Bytes odd = aligned;
    odd[10] = 5;
    EXPECT_FALSE(Verify(odd));
}

TEST(EventVerifier, EnumerationValuesAreNotRangeChecked) {
    FlatBufferBuilder fbb;
    Ev::EMEventBuilder event(fbb);
    event.add_srcType(static_cast<Ev::SrcType>(0xffff));
    event.add_eventType(static_cast<Ev::EventType>(7));
    event.add_acknowledge(static_cast<Ev::Acknowledge>(200));
    const Bytes bytes = Finish(fbb, event.Finish());
    EXPECT_TRUE(Verify(bytes));
}

TEST(EventVerifier, StringsMustEndInsideTheBufferWithAZeroByte) {
    FlatBufferBuilder fbb;
    const Bytes valid = Finish(fbb, Ev::CreateEMEventDirect(fbb, Ev::SrcType_AVManager, "abc"));
    ASSERT_TRUE(Verify(valid));
    const auto* text = reinterpret_cast<const std::uint8_t*>(Ev::GetEMEvent(valid.data())->srcId()->c_str());
    const std::size_t at = static_cast<std::size_t>(text - valid.data());

    Bytes unterminated = valid;
    unterminated[at + 3] = 'x';
    EXPECT_FALSE(Verify(unterminated));

    Bytes tooLong = valid;
    tooLong[at - 4] = 0xf0;  // the length in front of the characters
    EXPECT_FALSE(Verify(tooLong));
}

struct TagCase {
    const char* where;
    std::uint8_t tag;
    bool accepted;
};

// The member offset points at a one-character string: any member table
// check rejects it (its vtable would sit at an odd position), so only tags
// whose member is never examined pass.
TEST(EventVerifier, TagsWithoutAMemberAreAcceptedUnexamined) {
    const TagCase cases[] = {
        {"event", 4, true},        {"event", 5, true},       {"event", 8, true},       {"event", 17, true},
        {"event", 22, true},       {"event", 24, true},      {"event", 42, true},      {"event", 255, true},
        {"event", 0, true},        {"event", 1, false},      {"event", 15, false},     {"event", 41, false},
        {"policy event", 4, true}, {"policy event", 5, true}, {"policy event", 11, true},
        {"policy event", 25, true}, {"policy event", 20, false}, {"policy event", 24, false},
        {"section", 14, true},     {"section", 200, true},   {"section", 13, false},   {"section", 6, false},
    };
    for (const TagCase& c : cases) {
        FlatBufferBuilder fbb;
        const Offset<void> odd = fbb.CreateString("x").Union();
        Offset<Ev::EMEvent> event;
        if (std::strcmp(c.where, "event") == 0) {
            event = EventWith(fbb, c.tag, odd);
        } else if (std::strcmp(c.where, "policy event") == 0) {
            event = PolicyEventWith(fbb, 0, c.tag, odd);
        } else {
            Pol::PolicySectionBuilder section(fbb);
            section.add_Payload_type(static_cast<Pol::PolicySectionType>(c.tag));
            section.add_Payload(odd);
            event = PolicyEventWith(fbb, section.Finish(), PE::PayloadType_NONE, 0);
        }
        EXPECT_EQ(Verify(Finish(fbb, event)), c.accepted) << c.where << " tag " << int(c.tag);
    }
}

struct RequiredCase {
    const char* member;
    std::uint8_t tag;
    std::vector<int> presentIds;
    bool accepted;
};

TEST(EventVerifier, PayloadsMustCarryTheirRequiredFields) {
    const RequiredCase cases[] = {
        {"AVScanProgressPayload", 15, {}, false},        {"AVScanProgressPayload", 15, {0}, true},
        {"AVScanCompletePayload", 16, {}, false},        {"AVScanCompletePayload", 16, {0}, true},
        {"AVScanTriggerPayload", 11, {0}, false},        {"AVScanTriggerPayload", 11, {2}, true},
        {"RQLSUpdatePayload", 32, {0}, false},           {"RQLSUpdatePayload", 32, {0, 1}, true},
        {"RQLSCheckUpdatePayload", 40, {1}, false},      {"RQLSCheckUpdatePayload", 40, {0, 1}, true},
        {"RQLSCheckUpdateStatusPayload", 41, {}, false}, {"RQLSCheckUpdateStatusPayload", 41, {0}, true},
        {"RQLSDownloadStatusPayload", 38, {0}, false},   {"RQLSDownloadStatusPayload", 38, {2}, true},
        {"RQLSUpdateStatusPayload", 33, {1}, false},     {"RQLSUpdateStatusPayload", 33, {2}, true},
    };
    for (const RequiredCase& c : cases) {
        FlatBufferBuilder fbb;
        std::vector<std::pair<int, Offset<void>>> fields;
        for (int id : c.presentIds) {
            fields.emplace_back(id, fbb.CreateString("id").Union());
        }
        const Offset<void> payload = RawTable(fbb, fields);
        EXPECT_EQ(Verify(Finish(fbb, EventWith(fbb, c.tag, payload))), c.accepted)
            << c.member << " with " << c.presentIds.size() << " fields";
    }

    FlatBufferBuilder fbb;
    EXPECT_TRUE(Verify(Finish(fbb, EventWith(fbb, Ev::PayloadType_AVScanProgressPayload, 0))))
        << "a tag without a payload";
}

TEST(EventVerifier, ScheduleConditionsDeepInAPolicyEventAreChecked) {
    struct Case {
        V1::ConditionType type;
        bool withField;
        bool accepted;
    };
    const Case cases[] = {
        {V1::ConditionType_DestinationAvailable, false, false}, {V1::ConditionType_DestinationAvailable, true, true},
        {V1::ConditionType_IpRangesMatched, false, false},      {V1::ConditionType_IpRangesMatched, true, true},
        {V1::ConditionType_NotOnBannedWifi, false, false},      {V1::ConditionType_NotOnBannedWifi, true, true},
    };
    for (const Case& c : cases) {
        FlatBufferBuilder fbb;
        std::vector<std::pair<int, Offset<void>>> fields;
        if (c.withField) {
            fields.emplace_back(0, c.type == V1::ConditionType_IpRangesMatched
                                       ? fbb.CreateVectorOfStrings({"10.0.0.0/8"}).Union()
                                       : fbb.CreateString("value").Union());
        }
        const Offset<void> member = RawTable(fbb, fields);
        const auto conditions = fbb.CreateVector({V1::CreateCondition(fbb, c.type, member)});
        const auto schedule = V1::CreateScheduleType(fbb, Zembrix::Kzp::TimeOfDay_NONE, 0, conditions);
        Pol::PolicySectionBuilder section(fbb);
        section.add_Schedule_type(Pol::ScheduleVersion_ScheduleV1_ScheduleType);
        section.add_Schedule(schedule.Union());
        const auto event = PolicyEventWith(fbb, section.Finish(), PE::PayloadType_NONE, 0);
        EXPECT_EQ(Verify(Finish(fbb, event)), c.accepted)
            << V1::EnumNameConditionType(c.type) << (c.withField ? " with" : " without") << " its field";
    }
}

// Copies `source` and points the vtable entry of field `id` of `table` (a
// table inside `source`) far outside the table.
Bytes BreakField(const Bytes& source, const void* table, int id) {
    Bytes bytes = source;
    const auto* start = static_cast<const std::uint8_t*>(table);
    const std::size_t tableAt = static_cast<std::size_t>(start - source.data());
    const auto vtableAt = static_cast<std::size_t>(static_cast<std::int64_t>(tableAt) -
                                                   flatbuffers::ReadScalar<flatbuffers::soffset_t>(start));
    const std::uint16_t outside = 0xfff0;
    std::memcpy(&bytes.at(vtableAt + FieldIndexToOffset(static_cast<flatbuffers::voffset_t>(id))), &outside,
                sizeof(outside));
    return bytes;
}

TEST(EventVerifier, TheDeprecatedFieldIsNeverChecked) {
    FlatBufferBuilder fbb;
    const auto start = fbb.StartTable();
    fbb.AddElement<std::uint8_t>(FieldIndexToOffset(11), 1, 0);
    const Offset<void> urlFiltering(fbb.EndTable(start));
    Pol::PolicySectionBuilder section(fbb);
    section.add_Payload_type(Pol::PolicySectionType_URLFilteringPolicy);
    section.add_Payload(urlFiltering);
    section.add_Temporary(true);
    const Bytes valid = Finish(fbb, PolicyEventWith(fbb, section.Finish(), PE::PayloadType_NONE, 0));
    ASSERT_TRUE(Verify(valid));

    const auto* policyEvent = Ev::GetEMEvent(valid.data())->payload_as_PolicyEvent_PolicyEventPayload();
    EXPECT_TRUE(Verify(BreakField(valid, policyEvent->Section()->Payload(), 11)));

    // The same damage to a field that counts is caught.
    EXPECT_FALSE(Verify(BreakField(valid, policyEvent->Section(), 9)));
}

TEST(EventVerifier, WindowsDefenderEventDataMustBeAFlexBuffer) {
    flexbuffers::Builder flex;
    flex.Map([&] { flex.String("threat", "eicar"); });
    flex.Finish();
    const std::vector<std::vector<std::uint8_t>> cases = {flex.GetBuffer(), {0x01, 0x02, 0xff}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FlatBufferBuilder fbb;
        const auto data = fbb.CreateVector(cases[i]);
        const Offset<void> payload = RawTable(fbb, {{18, data.Union()}});
        EXPECT_EQ(Verify(Finish(fbb, PolicyEventWith(fbb, 0, PE::PayloadType_Event_WinDefEventPayload, payload))),
                  i == 0)
            << "case " << i;
    }
}

TEST(EventVerifier, EveryTableVisitCountsAgainstTheLimit) {
    // Event, policy event and report make three tables; every element of the
    // vector is one more visit of the same small table.
    for (const auto& [elements, accepted] : {std::pair{999'997u, true}, std::pair{999'998u, false}}) {
        FlatBufferBuilder fbb;
        const auto update = Zembrix::Kzp::PM::CreateUpdateDescriptionDirect(fbb, "KB1");
        const std::vector<Offset<Zembrix::Kzp::PM::UpdateDescription>> updates(elements, update);
        const auto report = Ev::PM::CreateAvailableUpdates(fbb, fbb.CreateVector(updates));
        const Bytes bytes =
            Finish(fbb, PolicyEventWith(fbb, 0, PE::PayloadType_Event_PM_AvailableUpdates, report.Union()));
        EXPECT_EQ(Verify(bytes), accepted) << elements;
    }
}

TEST(EventNames, UnassignedAndOutOfRangeValuesPrintEmpty) {
    EXPECT_STREQ(Ev::EnumNameSrcType(Ev::SrcType_ThirdPartyAVManager), "ThirdPartyAVManager");
    EXPECT_STREQ(Ev::EnumNameSrcType(static_cast<Ev::SrcType>(7)), "");
    EXPECT_STREQ(Ev::EnumNameSrcType(static_cast<Ev::SrcType>(25)), "");
    EXPECT_STREQ(Ev::EnumNameEventType(Ev::EventType_RQLSCheckUpdateStatus), "RQLSCheckUpdateStatus");
    EXPECT_STREQ(Ev::EnumNameEventType(static_cast<Ev::EventType>(7)), "");
    EXPECT_STREQ(Ev::EnumNameEventType(static_cast<Ev::EventType>(67)), "");
    EXPECT_STREQ(Ev::EnumNameEventType(static_cast<Ev::EventType>(0xffff)), "");

    int srcNames = 0;
    while (Ev::EnumNamesSrcType()[srcNames] != nullptr) {
        ++srcNames;
    }
    int eventNames = 0;
    while (Ev::EnumNamesEventType()[eventNames] != nullptr) {
        ++eventNames;
    }
    EXPECT_EQ(srcNames, 25);
    EXPECT_EQ(eventNames, 67);
}

struct WireName {
    int value;
    const char* name;
};

// Tags and enumeration values are wire values shared with other units.
TEST(EventSchema, UnionTagsAndEnumerationValuesAreTheWireValues) {
    const WireName payloadTags[] = {
        {1, "StringPayload"}, {3, "UbyteVectorPayload"}, {9, "QuarantineAction"},
        {10, "PM_ApprovedUpdatesResponse"}, {12, "Vty_VtyHelloPayload"}, {14, "PolicyEvent_PolicyEventPayload"},
        {23, "Vty_AcknowledgePayload"}, {28, "AVConnectedPayload"}, {35, "AVStatusPayload"},
        {41, "RQLSCheckUpdateStatusPayload"},
    };
    for (const WireName& w : payloadTags) {
        EXPECT_STREQ(Ev::EnumNamePayloadType(static_cast<Ev::PayloadType>(w.value)), w.name);
    }
    const WireName policyEventTags[] = {
        {1, "Event_TaskProgressPayload"}, {6, "Event_WinEvnLogPayload"}, {10, "Event_PM_AvailableUpdates"},
        {12, "Event_QuarantineInfo"}, {20, "UbyteVectorPayload"}, {22, "LocalizedMessagePayload"},
        {24, "Event_ResourceStatisticsActionRespond"},
    };
    for (const WireName& w : policyEventTags) {
        EXPECT_STREQ(PE::EnumNamePayloadType(static_cast<PE::PayloadType>(w.value)), w.name);
    }
    EXPECT_STREQ(Pol::EnumNamePolicySectionType(Pol::PolicySectionType(6)), "RqlsGuard_RqlsShieldPolicy");
    EXPECT_STREQ(Pol::EnumNamePolicySectionType(Pol::PolicySectionType(13)), "RemoteManagementPolicy");
    EXPECT_STREQ(Pol::EnumNameScheduleVersion(Pol::ScheduleVersion(2)), "ScheduleV2_ScheduleType");
    EXPECT_EQ(Ev::EMEvent::VT_ACKNOWLEDGE, 18);
    EXPECT_EQ(Ev::EMEvent::VT_PAYLOAD, 14);
}

}  // namespace
