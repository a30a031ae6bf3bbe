// A host's identity as a user sees it: the SHA-256 digest of its certificate (DER), written as
// 64 hex digits. Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::session {

using Fingerprint = std::array<std::uint8_t, 32>;

// Lower-case hex, no separators.
std::string FingerprintHex(const Fingerprint& fingerprint);
// 64 hex digits, either case; nothing for anything else.
std::optional<Fingerprint> ParseFingerprint(std::string_view hex);

}  // namespace parlix::session
