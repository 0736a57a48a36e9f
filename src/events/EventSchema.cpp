/*
 * Verifies, reads and builds flatbuffers EMEvent buffers for the bus. VerifyEvent bounds the size
 * and runs a verifier set up by EventVerifierOptions. ReadEventKeys then takes the two routing
 * fields from a buffer that already passed, and the remaining functions give log names and build
 * events from JSON.
 */
#include "events/EventSchema.h"

#include "common/FbConverter.h"
#include "event_generated.h"

namespace Zembrix::Kzp::Em {

// Besides depth and table count, the verifier also refuses misaligned scalars and checks nested
// flatbuffers.
flatbuffers::Verifier::Options EventVerifierOptions() {
    flatbuffers::Verifier::Options options;
    options.max_depth = kMaxEventDepth;
    options.max_tables = kMaxEventTables;
    options.check_alignment = true;
    options.check_nested_flatbuffers = true;
    return options;
}

bool VerifyEvent(const std::uint8_t* data, std::size_t size) {
    // The verifier asserts on an oversized length instead of refusing it.
    if (data == nullptr || size < kMinEventBufferSize || size >= kMaxEventBufferSize) {
        return false;
    }
    flatbuffers::Verifier verifier(data, size, EventVerifierOptions());
    return Event::VerifyEMEventBuffer(verifier);
}

EventKeys ReadEventKeys(const std::uint8_t* data) {
    // GetEMEvent only follows the root offset and checks nothing, so calling this on an unverified
    // buffer reads out of bounds.
    const Event::EMEvent* event = Event::GetEMEvent(data);
    if (event == nullptr) {
        return {};
    }
    return {static_cast<std::uint16_t>(event->srcType()), static_cast<std::uint16_t>(event->eventType())};
}

const char* SrcTypeName(std::uint16_t value) {
    return Event::EnumNameSrcType(static_cast<Event::SrcType>(value));
}

const char* EventTypeName(std::uint16_t value) {
    return Event::EnumNameEventType(static_cast<Event::EventType>(value));
}

EventBuffer MakeEventFromJson(const std::string& json) {
    FbConverter converter("event.fbs");
    return EventBuffer(converter.GenerateFlatbufferFromJson(json));
}

}  // namespace Zembrix::Kzp::Em
