// How a player name reads to a person, for telling whether one name passes for another: case,
// look-alike characters (UTS #39 skeletons), combining marks, small capitals and digits that read
// as letters (0 o, 1 l, 3 e, ...) all fold away; invisible characters and extenders (U+0640
// TATWEEL, U+30FC) vanish; a run of spaces, punctuation and symbols reads as one separator. The
// host keeps a reading of every name its player has had, so that a remote name is read once and
// compared with each.
// A value type: immutable once built, safe to share between threads. Building one throws
// std::runtime_error only when ICU itself fails.
#pragma once

#include <unicode/uscript.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace parlix::session {

class NameReading {
  public:
    // `name` must be well-formed UTF-8 of at most 2 GiB (it passed CheckPlayerName).
    explicit NameReading(std::string_view name);

    // Whether this name passes for `original`: it reads the same, or reads as `original` with
    // decorations. A decoration is what comes before it that is not a letter ("[Admin]", "2Admin")
    // and what follows it after a boundary: the end, a separator, a digit, or a letter of another
    // script ("Admin.", "Admin (host)", "Admin2", "Admin先生"). A longer word of the same script
    // is another name ("Administrator", "Adminton"), and so is a word before it ("Not Admin").
    bool PassesFor(const NameReading& original) const;

    bool operator==(const NameReading& other) const;

  private:
    enum class Kind { Letter, Digit, Separator };
    struct Unit {
        char32_t folded;
        Kind kind;
        UScriptCode script;  // of the character the unit came from
    };

    // Whether `core` (an original's units without the separators at either end) is read from
    // units_[start] on, up to a boundary.
    bool ReadsAt(std::size_t start, const std::vector<Unit>& core) const;
    void Add(char32_t folded, Kind kind, UScriptCode script);

    std::vector<Unit> units_;
    std::vector<Unit> core_;  // units_ without separators at either end
};

}  // namespace parlix::session
