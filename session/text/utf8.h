// Text checks for names and chat lines: what the host accepts from the network.
// Pure functions: safe from any thread.
#pragma once

#include <string_view>

namespace parlix::session {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without NUL bytes,
// since every receiver reads the text as a zero-terminated string.
bool IsAcceptableText(std::string_view text);

}  // namespace parlix::session
