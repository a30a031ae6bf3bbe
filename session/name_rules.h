// The host's checks of player names and chat texts, beyond well-formed UTF-8: a name must be
// stable under the PRECIS Nickname profile (RFC 8266) and unable to imitate the lines the programs
// compose from names; a chat text must not steer the terminal or the text direction.
// Pure functions over ICU's shared, immutable data: safe from any thread. They throw
// std::runtime_error only when ICU itself fails (out of memory).
#pragma once

#include <string_view>

namespace parlix::session {

// Why a player name is refused; None when it is acceptable.
enum class NameProblem {
    None,
    NotText,
    Empty,
    EdgeSpace,
    SpaceRun,
    OtherWhiteSpace,
    Control,
    BidiControl,
    Invisible,
    NotNormalized,
    Disallowed,
    NoticeMarker,
    Colon,
};

// The rules a name must meet whoever takes it. When several are broken, the first of these is
// reported: NotText, Empty, Control, BidiControl, OtherWhiteSpace, EdgeSpace, SpaceRun, Invisible,
// Disallowed, NotNormalized, NoticeMarker, Colon. A name over 2 GiB counts as NotText.
NameProblem CheckPlayerName(std::string_view name);

// Whether `name` would pass for `other`: equal ignoring case (full case folding), or confusable
// with it (same UTS #39 skeleton, with or without case folding first). Meant for names that pass
// CheckPlayerName; an ill-formed byte counts as U+FFFD.
bool ResemblesName(std::string_view name, std::string_view other);

// Well-formed UTF-8 without NUL, control characters (Cc) or bidi controls. Everything else is
// allowed, emoji sequences and the empty text included.
bool IsAcceptableChatText(std::string_view text);

// A short English phrase for a problem, for logs and test output.
std::string_view Describe(NameProblem problem);

}  // namespace parlix::session
