#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <flatbuffers/verifier.h>

#include "events/EventBuffer.h"

namespace Zembrix::Kzp::Em {

// The schema's routing and source fields as the bus reads them.
struct EventKeys {
    std::uint16_t srcType = 0;
    std::uint16_t eventType = 0;
};

// Limits of one event verification. The schema nests at most 9 tables deep,
// so the depth limit only stops malicious input.
inline constexpr flatbuffers::uoffset_t kMaxEventDepth = 64;
inline constexpr flatbuffers::uoffset_t kMaxEventTables = 1'000'000;
// Bounds every string and vector length; a longer buffer is refused before
// any field is read.
inline constexpr std::size_t kMaxEventBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;
// A root offset and a table with an empty vtable.
inline constexpr std::size_t kMinEventBufferSize = 12;

flatbuffers::Verifier::Options EventVerifierOptions();

// Whether `data` (length `size`) is an acceptable finished EMEvent buffer.
// No side effect; safe from any number of threads.
bool VerifyEvent(const std::uint8_t* data, std::size_t size);

// Reads the routing fields of a verified event; absent fields read as 0.
EventKeys ReadEventKeys(const std::uint8_t* data);

// The names log lines print; "" for an unassigned or out-of-range value.
const char* SrcTypeName(std::uint16_t value);
const char* EventTypeName(std::uint16_t value);

// Builds an event from its JSON form with the embedded event schema.
// Throws FbConversionError when the text does not parse against the schema.
// The result is not verified: callers that accept outside input verify it.
EventBuffer MakeEventFromJson(const std::string& json);

}  // namespace Zembrix::Kzp::Em
