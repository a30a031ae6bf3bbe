#include "session/text/name_rules.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "session/text/unicode_data.h"
#include "session/text/utf8.h"

namespace parlix::session {
namespace {

using unicode::FromUtf8;
using unicode::kMaxIcuLength;
using unicode::Skeleton;
using unicode::ThrowIfFailed;

bool IsControl(UChar32 c) {
    return u_charType(c) == U_CONTROL_CHAR;
}

bool IsBidiControl(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

bool IsControlOrBidiControl(UChar32 c) {
    return IsControl(c) || IsBidiControl(c);
}

// The plain space is the only one a name may hold; the others look alike or break lines.
bool IsOtherWhiteSpace(UChar32 c) {
    return c != U' ' && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Two names that differ only by these would look the same.
bool IsInvisible(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_charType(c) == U_FORMAT_CHAR;
}

// No meaning shared between machines, so no way to tell what the others would see. Noncharacters
// are unassigned (Cn) too; surrogates never get past IsAcceptableText.
bool IsDisallowed(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_CN_MASK | U_GC_CO_MASK)) != 0;
}

// `text` must be well-formed UTF-8.
bool AnyCodePoint(std::string_view text, bool (*matches)(UChar32)) {
    const std::vector<UChar32> codePoints = unicode::CodePoints(text);
    return std::any_of(codePoints.begin(), codePoints.end(), matches);
}

struct CharacterRule {
    NameProblem problem;
    bool (*refuses)(UChar32);
};

constexpr CharacterRule kRulesBeforeSpaces[] = {
    {NameProblem::Control, IsControl},
    {NameProblem::BidiControl, IsBidiControl},
    {NameProblem::OtherWhiteSpace, IsOtherWhiteSpace},
};

constexpr CharacterRule kRulesAfterSpaces[] = {
    {NameProblem::Invisible, IsInvisible},
    {NameProblem::Disallowed, IsDisallowed},
};

// Punctuation, symbols and modifier letters that look like a colon (RATIO, U+A789, ...). A
// script's own letters and marks are left alone, even when confusable: the Devanagari visarga is
// part of many a Hindi name.
bool LooksLikeColon(UChar32 c) {
    constexpr std::uint32_t kOwnLetters =
        U_GC_LU_MASK | U_GC_LL_MASK | U_GC_LT_MASK | U_GC_LO_MASK | U_GC_M_MASK | U_GC_N_MASK;
    if ((U_GET_GC_MASK(c) & kOwnLetters) != 0) {
        return false;
    }
    return Skeleton(icu::UnicodeString(c)).indexOf(u':') >= 0;
}

bool EitherContains(const icu::UnicodeString& text, const icu::UnicodeString& skeleton,
                    std::u16string_view what) {
    const icu::UnicodeString needle(what.data(), static_cast<std::int32_t>(what.size()));
    return text.indexOf(needle) >= 0 || skeleton.indexOf(needle) >= 0;
}

// Characters of UTS #39 Identifier_Status=Allowed: the recommended set and the inclusions (the
// few punctuation marks and joiners that identifiers use). Frozen, so that lookups from any
// thread are safe.
const icu::UnicodeSet& IdentifierCharacters() {
    static const std::unique_ptr<icu::UnicodeSet> allowed = [] {
        UErrorCode status = U_ZERO_ERROR;
        const USet* recommended = uspoof_getRecommendedSet(&status);
        const USet* inclusions = uspoof_getInclusionSet(&status);
        ThrowIfFailed(status);
        // ICU's sets are frozen, and a copy of a frozen set is frozen too.
        std::unique_ptr<icu::UnicodeSet> set(
            icu::UnicodeSet::fromUSet(recommended)->cloneAsThawed());
        set->addAll(*icu::UnicodeSet::fromUSet(inclusions));
        set->freeze();
        return set;
    }();
    return *allowed;
}

bool IsIdentifierCharacter(UChar32 c) {
    return c == U' ' || IdentifierCharacters().contains(c);
}

// A checker for UTS #39's restriction level (ICU's moderately restrictive one: a single script,
// or Latin with Han and Kana, with Han and Bopomofo, with Han and Hangul, or with one other
// recommended script but Cyrillic, Greek and Cherokee) and for mixed digits.
const USpoofChecker* RestrictionChecker() {
    static const icu::LocalUSpoofCheckerPointer checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::LocalUSpoofCheckerPointer opened(uspoof_open(&status));
        uspoof_setChecks(opened.getAlias(), USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS,
                         &status);
        uspoof_setRestrictionLevel(opened.getAlias(), USPOOF_MODERATELY_RESTRICTIVE);
        ThrowIfFailed(status);
        return opened;
    }();
    return checker.getAlias();
}

bool InCategories(UChar32 c, std::uint32_t mask) {
    return (U_GET_GC_MASK(c) & mask) != 0;
}

bool IsMark(UChar32 c) {
    return InCategories(c, U_GC_M_MASK);
}

UScriptCode ScriptOf(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) ? script : USCRIPT_UNKNOWN;
}

bool IsCommonScript(UScriptCode script) {
    return script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
}

// A mark of one script on a letter of another draws as that script's sign after the letter:
// "Bob" with a Devanagari visarga reads as "Bob:". Marks of no script (accents) go anywhere.
bool MarkBelongsToBase(std::span<const UChar32> text, std::size_t at) {
    const UChar32 mark = text[at];
    if (uscript_hasScript(mark, USCRIPT_INHERITED) || uscript_hasScript(mark, USCRIPT_COMMON)) {
        return true;
    }
    std::size_t base = at;
    while (base > 0 && IsMark(text[base - 1])) {
        --base;
    }
    if (base == 0) {
        return false;  // a mark with nothing to stand on
    }
    const UScriptCode script = ScriptOf(text[base - 1]);
    return IsCommonScript(script) || uscript_hasScript(mark, script);
}

// A hyphen, a dash, or a character whose skeleton is that of '-', U+2014 or '=' (a box-drawing
// line, U+4E00, U+30FC, U+1400, ...).
bool LooksLikeDash(UChar32 c) {
    if (u_charType(c) == U_DASH_PUNCTUATION) {
        return true;
    }
    static const icu::UnicodeString dashes[] = {Skeleton(icu::UnicodeString(u'-')),
                                                Skeleton(icu::UnicodeString(u'\u2014')),
                                                Skeleton(icu::UnicodeString(u'='))};
    const icu::UnicodeString skeleton = Skeleton(c);
    return std::find(std::begin(dashes), std::end(dashes), skeleton) != std::end(dashes);
}

bool IsLetter(UChar32 c) {
    return InCategories(c, U_GC_L_MASK);
}

// Whether text[at] may not begin or end a name nor stand beside another like it: punctuation,
// or a dash look-alike. Two kinds belong to the word they stand in when a letter of their own
// script is beside them: a letter that looks like a dash (U+30FC in "ルーシー", U+4E00 in "一郎"),
// and a script's own punctuation that is no dash (the Hebrew geresh of "ג׳ורג׳").
bool IsPunctuationOrDash(std::span<const UChar32> text, std::size_t at) {
    const UChar32 c = text[at];
    const bool dash = LooksLikeDash(c);
    const bool punctuation = InCategories(c, U_GC_P_MASK);
    if (!dash && !punctuation) {
        return false;
    }
    if (dash ? !IsLetter(c) : IsCommonScript(ScriptOf(c))) {
        return true;
    }
    auto isWordOfItsScript = [&](std::size_t neighbour) {
        const UChar32 n = text[neighbour];
        return IsLetter(n) && !LooksLikeDash(n) && uscript_hasScript(c, ScriptOf(n));
    };
    return !((at > 0 && isWordOfItsScript(at - 1)) ||
             (at + 1 < text.size() && isWordOfItsScript(at + 1)));
}

// Where a peer that breaks lines at them would show the rest as a line of its own.
bool BreaksALine(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Letters that draw nothing.
bool IsHangulFiller(UChar32 c) {
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool IsTag(UChar32 c) {
    return c >= 0xE0000 && c <= 0xE007F;
}

// The end of the emoji tag sequence whose base is text[base] (the base, tag characters
// U+E0020..U+E007E, then U+E007F CANCEL TAG), or `base` when there is none.
std::size_t EmojiTagSequenceEnd(std::span<const UChar32> text, std::size_t base) {
    std::size_t i = base + 1;
    while (i < text.size() && text[i] >= 0xE0020 && text[i] <= 0xE007E) {
        ++i;
    }
    if (i == base + 1 || i == text.size() || text[i] != 0xE007F) {
        return base;
    }
    return i + 1;
}

// What a variation selector may follow: an emoji for U+FE0E and U+FE0F, an ideograph for the
// ideographic ones, a Mongolian letter for the Mongolian ones, and any visible character for
// the standardised variants of U+FE00..U+FE0D.
bool ModifiesWith(UChar32 base, UChar32 selector) {
    if (u_hasBinaryProperty(base, UCHAR_VARIATION_SELECTOR) || IsMark(base)) {
        return false;
    }
    if (selector == 0xFE0E || selector == 0xFE0F) {
        return u_hasBinaryProperty(base, UCHAR_EMOJI);
    }
    if (selector >= 0xE0100) {
        return u_hasBinaryProperty(base, UCHAR_IDEOGRAPHIC);
    }
    if (selector < 0xFE00) {
        return uscript_hasScript(base, USCRIPT_MONGOLIAN);
    }
    return u_isgraph(base) && !u_hasBinaryProperty(base, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Something that draws: not white space, a control, or a default-ignorable character.
bool IsVisible(UChar32 c) {
    return !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) && !IsControl(c) &&
           !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

}  // namespace

NameProblem CheckPlayerName(std::string_view name) {
    if (!IsAcceptableText(name) || name.size() > kMaxIcuLength) {
        return NameProblem::NotText;
    }
    if (name.empty()) {
        return NameProblem::Empty;
    }
    for (const auto& rule : kRulesBeforeSpaces) {
        if (AnyCodePoint(name, rule.refuses)) {
            return rule.problem;
        }
    }
    if (name.front() == ' ' || name.back() == ' ') {
        return NameProblem::EdgeSpace;
    }
    if (name.find("  ") != std::string_view::npos) {
        return NameProblem::SpaceRun;
    }
    for (const auto& rule : kRulesAfterSpaces) {
        if (AnyCodePoint(name, rule.refuses)) {
            return rule.problem;
        }
    }

    const icu::UnicodeString text = FromUtf8(name);
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = unicode::Nfkc().isNormalized(text, status);
    ThrowIfFailed(status);
    if (!normalized) {
        return NameProblem::NotNormalized;
    }

    // The programs frame notices in "-----" and show chat as "NAME: text"; a name must not fake
    // either, not even with a character that only looks like a hyphen or a colon.
    const icu::UnicodeString skeleton = Skeleton(text);
    if (EitherContains(text, skeleton, u"-----")) {
        return NameProblem::NoticeMarker;
    }
    if (name.find(':') != std::string_view::npos || AnyCodePoint(name, LooksLikeColon)) {
        return NameProblem::Colon;
    }
    return NameProblem::None;
}

NameProblem CheckRemotePlayerName(std::string_view name) {
    if (const NameProblem problem = CheckPlayerName(name); problem != NameProblem::None) {
        return problem;
    }
    const std::vector<UChar32> text = unicode::CodePoints(name);
    if (!std::all_of(text.begin(), text.end(), IsIdentifierCharacter)) {
        return NameProblem::NotIdentifier;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsMark(text[i]) && !MarkBelongsToBase(text, i)) {
            return NameProblem::ForeignMark;
        }
    }
    std::vector<bool> punctuation(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        punctuation[i] = IsPunctuationOrDash(text, i);
    }
    if (punctuation.front() || punctuation.back()) {
        return NameProblem::EdgePunctuation;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (punctuation[i - 1] && punctuation[i]) {
            return NameProblem::PunctuationRun;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t failed =
        uspoof_check2UnicodeString(RestrictionChecker(), FromUtf8(name), nullptr, &status);
    ThrowIfFailed(status);
    if ((failed & USPOOF_RESTRICTION_LEVEL) != 0) {
        return NameProblem::MixedScripts;
    }
    if ((failed & USPOOF_MIXED_NUMBERS) != 0) {
        return NameProblem::MixedDigits;
    }
    return NameProblem::None;
}

bool IsAcceptableChatText(std::string_view text) {
    if (!IsAcceptableText(text)) {
        return false;
    }
    // Most lines are printable ASCII, which breaks none of the rules: every line passes here.
    auto printableAscii = [](char ch) { return ch >= 0x20 && ch < 0x7F; };
    if (std::all_of(text.begin(), text.end(), printableAscii)) {
        return true;
    }
    const std::vector<UChar32> cps = unicode::CodePoints(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const UChar32 c = cps[i];
        if (c < 0x80) {
            if (!printableAscii(static_cast<char>(c))) {
                return false;
            }
            continue;
        }
        if (IsControlOrBidiControl(c) || BreaksALine(c) || IsHangulFiller(c)) {
            return false;
        }
        if (IsTag(c)) {
            return false;  // a tag sequence is taken whole, after its base
        }
        if (u_hasBinaryProperty(c, UCHAR_EMOJI) && i + 1 < cps.size() && IsTag(cps[i + 1])) {
            const std::size_t end = EmojiTagSequenceEnd(cps, i);
            if (end == i) {
                return false;
            }
            i = end - 1;
            continue;
        }
        if (u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR)) {
            if (i == 0 || !ModifiesWith(cps[i - 1], c)) {
                return false;
            }
            continue;
        }
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
            !((i > 0 && IsVisible(cps[i - 1])) || (i + 1 < cps.size() && IsVisible(cps[i + 1])))) {
            return false;
        }
    }
    return true;
}

std::string_view Describe(NameProblem problem) {
    switch (problem) {
        case NameProblem::None:
            return "is acceptable";
        case NameProblem::NotText:
            return "is not well-formed UTF-8 or contains NUL";
        case NameProblem::Empty:
            return "is empty";
        case NameProblem::EdgeSpace:
            return "begins or ends with white space";
        case NameProblem::SpaceRun:
            return "has two spaces in a row";
        case NameProblem::OtherWhiteSpace:
            return "contains white space other than the plain space";
        case NameProblem::Control:
            return "contains a control character";
        case NameProblem::BidiControl:
            return "contains a bidirectional control character";
        case NameProblem::Invisible:
            return "contains an invisible character";
        case NameProblem::NotNormalized:
            return "is not in NFKC normal form";
        case NameProblem::Disallowed:
            return "contains an unassigned, private-use or noncharacter code point";
        case NameProblem::NoticeMarker:
            return "contains or imitates the notice marker \"-----\"";
        case NameProblem::Colon:
            return "contains or imitates a colon";
        case NameProblem::NotIdentifier:
            return "contains a character that identifiers may not hold (UTS #39)";
        case NameProblem::ForeignMark:
            return "has a combining mark on a letter of another script";
        case NameProblem::EdgePunctuation:
            return "begins or ends with punctuation or a dash";
        case NameProblem::PunctuationRun:
            return "has two punctuation marks or dashes in a row";
        case NameProblem::MixedScripts:
            return "mixes scripts beyond one script with Latin";
        case NameProblem::MixedDigits:
            return "mixes digits of different systems";
    }
    return "has an unknown problem";
}

}  // namespace parlix::session
