// The text of every benchmark line: who sent it, its sequence number and its send time, padded to
// a fixed length so that every system under test carries the same bytes. Plain value functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/clock.h"

namespace bench {

// The line length of the reference measurements of the IRC server.
inline constexpr std::size_t kPayloadLength = 64;

struct LinePayload {
    std::uint32_t sender = 0;
    std::uint32_t sequence = 0;
    Nanos sentAt = 0;
};

// Exactly kPayloadLength printable ASCII characters, no line end.
std::string EncodePayload(const LinePayload& payload);

// Nothing for text that is not a benchmark line (a system's own notices, a truncated line).
std::optional<LinePayload> DecodePayload(std::string_view text);

}  // namespace bench
