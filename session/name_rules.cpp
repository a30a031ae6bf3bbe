#include "session/name_rules.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "session/utf8.h"

namespace parlix::session {
namespace {

// ICU measures strings in int32_t; nothing longer can be normalised or compared.
constexpr std::size_t kMaxIcuLength = std::numeric_limits<std::int32_t>::max();

void ThrowIfFailed(UErrorCode status) {
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
    }
}

// Opened once: loading the confusables data is costly, and getSkeleton on a const checker is
// thread-safe by ICU's contract.
const USpoofChecker* SpoofChecker() {
    static const icu::LocalUSpoofCheckerPointer checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::LocalUSpoofCheckerPointer opened(uspoof_open(&status));
        ThrowIfFailed(status);
        return opened;
    }();
    return checker.getAlias();
}

// ICU owns the instance; it is immutable and shared by all threads.
const icu::Normalizer2& Nfkc() {
    static const icu::Normalizer2* const nfkc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFKCInstance(status);
        ThrowIfFailed(status);
        return instance;
    }();
    return *nfkc;
}

icu::UnicodeString FromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

icu::UnicodeString Folded(icu::UnicodeString text) {
    text.foldCase(U_FOLD_CASE_DEFAULT);
    return text;
}

icu::UnicodeString Skeleton(const icu::UnicodeString& text) {
    icu::UnicodeString skeleton;
    UErrorCode status = U_ZERO_ERROR;
    uspoof_getSkeletonUnicodeString(SpoofChecker(), 0, text, skeleton, &status);
    ThrowIfFailed(status);
    return skeleton;
}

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
    std::size_t offset = 0;
    while (offset < text.size()) {
        const char* rest = text.data() + offset;
        const auto available =
            static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
        std::int32_t length = 0;
        UChar32 c;
        U8_NEXT(rest, length, available, c);
        if (matches(c)) {
            return true;
        }
        offset += static_cast<std::size_t>(length);
    }
    return false;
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
    const bool normalized = Nfkc().isNormalized(text, status);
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

bool ResemblesName(std::string_view name, std::string_view other) {
    // Too long to compare: say yes, so that the caller refuses it.
    if (name.size() > kMaxIcuLength || other.size() > kMaxIcuLength) {
        return true;
    }
    const icu::UnicodeString a = FromUtf8(name);
    const icu::UnicodeString b = FromUtf8(other);
    const icu::UnicodeString foldedA = Folded(a);
    const icu::UnicodeString foldedB = Folded(b);
    if (foldedA == foldedB || Skeleton(foldedA) == Skeleton(foldedB)) {
        return true;
    }
    // Folding first loses what a capital letter looks like: "AdmIn" folds to "admin", yet looks
    // like "Admln".
    return Skeleton(a) == Skeleton(b);
}

bool IsAcceptableChatText(std::string_view text) {
    return IsAcceptableText(text) && !AnyCodePoint(text, IsControlOrBidiControl);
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
    }
    return "has an unknown problem";
}

}  // namespace parlix::session
