#pragma once
#include <utility>

#include <flatbuffers/detached_buffer.h>

namespace Zembrix::Kzp {

// Owns one finished event buffer (root EMEvent). On the bus it is shared
// read-only, so one event costs one allocation however many subscribers
// receive it. Move-only, like the buffer it is built from.
class EventBuffer : public flatbuffers::DetachedBuffer {
public:
    EventBuffer() = default;
    explicit EventBuffer(flatbuffers::DetachedBuffer&& buffer) noexcept
        : flatbuffers::DetachedBuffer(std::move(buffer)) {}
    EventBuffer(EventBuffer&&) = default;
    EventBuffer& operator=(EventBuffer&&) = default;
    EventBuffer(const EventBuffer&) = delete;
    EventBuffer& operator=(const EventBuffer&) = delete;
};

}  // namespace Zembrix::Kzp
