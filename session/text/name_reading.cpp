#include "session/text/name_reading.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "session/text/unicode_data.h"

namespace parlix::session {
namespace {

// Decimal digits read as the letters they resemble: 0 o, 1 l (read as i, see below), 2 z, 3 e,
// 4 a, 5 s, 6 b, 7 t, 8 b, 9 g.
constexpr char32_t kDigitLetters[] = U"oizeasbtbg";

bool InCategories(UChar32 c, std::uint32_t mask) {
    return (U_GET_GC_MASK(c) & mask) != 0;
}

bool IsMark(UChar32 c) {
    return InCategories(c, U_GC_M_MASK);
}

// What leaves no trace in how a name reads: invisible characters, and extenders that only
// lengthen the letter before them.
bool Vanishes(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(c, UCHAR_EXTENDER) || u_charType(c) == U_FORMAT_CHAR;
}

bool IsSeparator(UChar32 c) {
    return InCategories(c, U_GC_Z_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_C_MASK);
}

UScriptCode ScriptOf(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) ? script : USCRIPT_UNKNOWN;
}

// ᴀᴅᴍɪɴ reads as "admin", yet the confusables map neither letter to its capital or small form:
// a Latin small capital is told by its character name, "LATIN LETTER SMALL CAPITAL A".
icu::UnicodeString WithoutSmallCapital(UChar32 c) {
    // The small capitals are IPA letters and phonetic extensions, none below U+0250.
    if (c < 0x250 || u_charType(c) != U_LOWERCASE_LETTER || ScriptOf(c) != USCRIPT_LATIN) {
        return icu::UnicodeString(c);
    }
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<std::int32_t>(sizeof name)) {
        return icu::UnicodeString(c);
    }
    const std::string_view full(name, static_cast<std::size_t>(length));
    constexpr std::string_view kMarker = "SMALL CAPITAL ";
    const std::size_t at = full.rfind(kMarker);
    if (full.substr(0, 6) != "LATIN " || at == std::string_view::npos) {
        return icu::UnicodeString(c);
    }
    const std::string_view letters = full.substr(at + kMarker.size());
    if (letters.empty() ||
        !std::all_of(letters.begin(), letters.end(), [](char l) { return l >= 'A' && l <= 'Z'; })) {
        return icu::UnicodeString(c);  // "SMALL CAPITAL TURNED E" and the like
    }
    icu::UnicodeString plain;
    for (char l : letters) {
        plain.append(static_cast<UChar32>(l - 'A' + 'a'));
    }
    return plain;
}

}  // namespace

NameReading::NameReading(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = unicode::Nfd().normalize(unicode::FromUtf8(name), status);
    unicode::ThrowIfFailed(status);
    for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        const UScriptCode script = ScriptOf(c);
        if (IsMark(c) || Vanishes(c)) {
            continue;
        }
        if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            Add(kDigitLetters[u_charDigitValue(c)], Kind::Digit, script);
            continue;
        }
        if (IsSeparator(c)) {
            Add(U' ', Kind::Separator, script);
            continue;
        }
        icu::UnicodeString folded = WithoutSmallCapital(c);
        folded.foldCase(U_FOLD_CASE_DEFAULT);
        const icu::UnicodeString skeleton = folded.length() == 1
                                                ? unicode::Skeleton(folded.char32At(0))
                                                : unicode::Skeleton(folded);
        for (std::int32_t j = 0; j < skeleton.length(); j = skeleton.moveIndex32(j, 1)) {
            UChar32 s = skeleton.char32At(j);
            if (IsMark(s)) {
                continue;  // ø's skeleton is o and a combining stroke
            }
            s = u_foldCase(s, U_FOLD_CASE_DEFAULT);
            if (u_charType(s) == U_DECIMAL_DIGIT_NUMBER) {
                s = static_cast<UChar32>(kDigitLetters[u_charDigitValue(s)]);
            }
            // The skeletons of I, l, 1 and | are l; a small i beside them is one dot apart.
            if (s == U'l') {
                s = U'i';
            }
            Add(static_cast<char32_t>(s), Kind::Letter, script);
        }
    }
    auto first = std::find_if(units_.begin(), units_.end(),
                              [](const Unit& u) { return u.kind != Kind::Separator; });
    auto last = std::find_if(units_.rbegin(), units_.rend(), [](const Unit& u) {
                    return u.kind != Kind::Separator;
                }).base();
    if (first < last) {
        core_.assign(first, last);
    }
}

void NameReading::Add(char32_t folded, Kind kind, UScriptCode script) {
    if (kind == Kind::Separator && !units_.empty() && units_.back().kind == Kind::Separator) {
        return;  // "Admin - host" reads as "Admin host"
    }
    units_.push_back(Unit{folded, kind, script});
}

bool NameReading::operator==(const NameReading& other) const {
    return std::equal(units_.begin(), units_.end(), other.units_.begin(), other.units_.end(),
                      [](const Unit& a, const Unit& b) { return a.folded == b.folded; });
}

bool NameReading::ReadsAt(std::size_t start, const std::vector<Unit>& core) const {
    if (core.empty() || units_.size() - start < core.size()) {
        return false;
    }
    for (std::size_t i = 0; i < core.size(); ++i) {
        if (units_[start + i].folded != core[i].folded) {
            return false;
        }
    }
    const std::size_t next = start + core.size();
    if (next == units_.size()) {
        return true;
    }
    const Unit& before = units_[next - 1];
    const Unit& after = units_[next];
    if (after.kind != Kind::Letter || before.kind != Kind::Letter) {
        return true;
    }
    auto isCommon = [](UScriptCode s) { return s == USCRIPT_COMMON || s == USCRIPT_INHERITED; };
    return after.script != before.script && !isCommon(after.script) && !isCommon(before.script);
}

bool NameReading::PassesFor(const NameReading& original) const {
    if (*this == original) {
        return true;
    }
    // The original as it would read with its own decorations dropped ("Admin." is read "Admin").
    if (ReadsAt(0, original.core_)) {
        return true;
    }
    // Decorations in front: whatever comes before the first letter.
    auto firstLetter = std::find_if(units_.begin(), units_.end(),
                                    [](const Unit& u) { return u.kind == Kind::Letter; });
    return firstLetter != units_.end() &&
           ReadsAt(static_cast<std::size_t>(firstLetter - units_.begin()), original.core_);
}

}  // namespace parlix::session
