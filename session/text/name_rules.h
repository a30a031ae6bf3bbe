// The host's checks of player names and chat texts, beyond well-formed UTF-8: a name must be
// stable under the PRECIS Nickname profile (RFC 8266) and unable to imitate the lines the programs
// compose from names; a remote player's name must moreover be made of identifier characters
// (UTS #39) in one script, or Latin with one other; a chat text must not steer the terminal or
// the text direction, break a line, or hold characters that draw nothing.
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
    // Broken by a remote player's name only:
    NotIdentifier,
    ForeignMark,
    EdgePunctuation,
    PunctuationRun,
    MixedScripts,
    MixedDigits,
};

// The rules a name must meet whoever takes it. When several are broken, the first of these is
// reported: NotText, Empty, Control, BidiControl, OtherWhiteSpace, EdgeSpace, SpaceRun, Invisible,
// Disallowed, NotNormalized, NoticeMarker, Colon. A name over 2 GiB counts as NotText.
NameProblem CheckPlayerName(std::string_view name);

// The rules for the name of a player that a remote participant holds, which people will read as
// someone else's: those of CheckPlayerName, then, reported first to last:
// - NotIdentifier: a character other than U+0020 outside UTS #39 Identifier_Status=Allowed
//   (no symbols, emoji, blank or technical characters; the few punctuation marks that names use,
//   such as ' - . _ ’ ·, are allowed);
// - ForeignMark: a combining mark on a character of a script it does not belong to (a Devanagari
//   visarga after a Latin letter);
// - EdgePunctuation: punctuation, or a dash-like character (by its UTS #39 skeleton), first or
//   last; a letter that looks like a dash (U+4E00, U+30FC) counts as one unless it stands
//   beside a letter of its own script;
// - PunctuationRun: two of those in a row;
// - MixedScripts: more scripts than ICU's USPOOF_MODERATELY_RESTRICTIVE level allows;
// - MixedDigits: decimal digits of more than one system.
NameProblem CheckRemotePlayerName(std::string_view name);

// Well-formed UTF-8 without NUL, control characters (Cc), bidi controls, line or paragraph
// separators (U+2028, U+2029), Hangul fillers, or characters that draw nothing out of place: a
// tag character outside an emoji tag sequence (the flag of England), a variation selector not
// right after a character it can modify, any other default-ignorable character (U+200B, U+200D,
// U+2060, ...) with no visible character beside it. Every script, emoji sequences (ZWJ, tags,
// keycaps, skin tones) and the empty text pass.
bool IsAcceptableChatText(std::string_view text);

// A short English phrase for a problem, for logs and test output.
std::string_view Describe(NameProblem problem);

}  // namespace parlix::session
