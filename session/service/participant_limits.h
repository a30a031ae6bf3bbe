// What the service takes from a participant's program, for programs that check their input before
// they hand it over (parlix-cli's command line and commands), so that they need none of the
// service's internals. Constants and a pure function: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace parlix::session {

// The longest name, channel name or chat line, in bytes, without a terminating zero.
inline constexpr std::size_t kMaxTextBytes = 259;

// The most players a session can hold, even one without a maximum of its own.
inline constexpr std::size_t kMaxSessionPlayers = 65536;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without NUL bytes:
// the only texts the host accepts.
bool IsAcceptableText(std::string_view text);

}  // namespace parlix::session
