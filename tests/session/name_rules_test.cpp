// The host's name and chat-text rules, checked against ICU's real data: which rule refuses a name
// (the first one broken), which names pass for another, and which chat texts get through; and the
// UTF-8 check under them all, at the edges of each sequence length.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/host/host_authority.h"
#include "session/text/name_reading.h"
#include "session/text/name_rules.h"
#include "session/text/utf8.h"

namespace parlix::session {
// Makes failures read "contains an invisible character" instead of an enumerator's number.
void PrintTo(NameProblem problem, std::ostream* out) {
    *out << Describe(problem);
}
}  // namespace parlix::session

namespace parlix::test {
namespace {

using namespace std::string_literals;
using session::NameProblem;

// Printable ASCII as is, everything else as \xNN, so that every byte of a case shows.
std::string Escaped(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += ch;
        } else {
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            out += buffer;
        }
    }
    return out + "\"";
}

TEST(NameRules, EachNameIsJudgedByTheFirstRuleItBreaks) {
    const std::string longest(259, 'a');
    struct Case {
        std::string name;
        NameProblem expected;
    } cases[] = {
        {"Newbie", NameProblem::None},
        {"Admin", NameProblem::None},
        {"Zo\u00EB", NameProblem::None},
        {"\u674E\u96F7", NameProblem::None},
        {"Anne-Marie", NameProblem::None},
        {"O'Brien", NameProblem::None},
        {"Jean Luc", NameProblem::None},
        {"\u03A9mega", NameProblem::None},
        {"player_1", NameProblem::None},
        {"\u00C9mile", NameProblem::None},
        {longest, NameProblem::None},
        {"\U0001F600 Smiley", NameProblem::None},
        {"a----b", NameProblem::None},

        {"\xC3", NameProblem::NotText},
        {"a\0b"s, NameProblem::NotText},
        {"\xED\xA0\x80", NameProblem::NotText},  // a surrogate
        {"\xC0\xAF", NameProblem::NotText},      // overlong '/'

        {"", NameProblem::Empty},

        {"Admin\n", NameProblem::Control},
        {"\x1b[31mAdmin", NameProblem::Control},
        {"a\tb", NameProblem::Control},
        {"a\x7F", NameProblem::Control},
        {"a\u0085b", NameProblem::Control},  // C1 NEL, also white space
        {"\u200B\n", NameProblem::Control},

        {"Admin\u202E", NameProblem::BidiControl},
        {"\u2066x\u2069", NameProblem::BidiControl},
        {"\u200Fname", NameProblem::BidiControl},
        {"a\u061Cb", NameProblem::BidiControl},
        {"\u00A0\u202E", NameProblem::BidiControl},

        {"Jean\u00A0Luc", NameProblem::OtherWhiteSpace},
        {"\u3000Admin", NameProblem::OtherWhiteSpace},
        {"a\u2028b", NameProblem::OtherWhiteSpace},
        {"a\u1680b", NameProblem::OtherWhiteSpace},
        {"a\u2003b", NameProblem::OtherWhiteSpace},
        {"a\u202Fb", NameProblem::OtherWhiteSpace},
        {" a\u00A0", NameProblem::OtherWhiteSpace},

        {" Admin", NameProblem::EdgeSpace},
        {"Admin ", NameProblem::EdgeSpace},
        {" ", NameProblem::EdgeSpace},
        {"Jean  Luc ", NameProblem::EdgeSpace},
        {"-----Newbie has been banned by Admin-----   ", NameProblem::EdgeSpace},

        {"Jean  Luc", NameProblem::SpaceRun},
        {"a  \u200B", NameProblem::SpaceRun},

        {"Ad\u200Bmin", NameProblem::Invisible},
        {"Ad\u2060min", NameProblem::Invisible},
        {"\uFEFFAdmin", NameProblem::Invisible},
        {"Ad\u00ADmin", NameProblem::Invisible},
        {"Ad\u200Cmin", NameProblem::Invisible},
        {"\U0001F469\u200D\U0001F4BB", NameProblem::Invisible},
        {"\u2764\uFE0F", NameProblem::Invisible},
        {"\u3164", NameProblem::Invisible},  // Hangul filler: a letter that draws nothing
        {"a\U000E0041", NameProblem::Invisible},
        {"a\uFFF9b", NameProblem::Invisible},  // format character that is not default-ignorable
        {"\u200B\uE000", NameProblem::Invisible},

        {"\uE000", NameProblem::Disallowed},
        {"a\U000F0000", NameProblem::Disallowed},
        {"a\uFDD0", NameProblem::Disallowed},
        {"a\uFFFF", NameProblem::Disallowed},
        {"a\U0010FFFF", NameProblem::Disallowed},
        {"a\u0378", NameProblem::Disallowed},  // unassigned
        {"\uFF21\uE000", NameProblem::Disallowed},

        {"\uFF21dmin", NameProblem::NotNormalized},
        {"\uFB01sh", NameProblem::NotNormalized},
        {"Zoe\u0308", NameProblem::NotNormalized},
        {"E\u0301mile", NameProblem::NotNormalized},
        {"\u2126mega", NameProblem::NotNormalized},  // OHM SIGN, not the Greek letter
        {"x\u00B2", NameProblem::NotNormalized},
        {"Admin\uFF1A", NameProblem::NotNormalized},  // fullwidth colon
        {"\uFF21-----", NameProblem::NotNormalized},

        {"-----Newbie has been banned by Admin-----", NameProblem::NoticeMarker},
        {"a-----b", NameProblem::NoticeMarker},
        {"\u2013\u2013\u2013\u2013\u2013", NameProblem::NoticeMarker},
        {"\u2010\u2010\u2010\u2010\u2010", NameProblem::NoticeMarker},
        {"\u2212\u2212\u2212\u2212\u2212", NameProblem::NoticeMarker},
        {"--\u2013--", NameProblem::NoticeMarker},
        {"-----:", NameProblem::NoticeMarker},

        {"Admin:", NameProblem::Colon},
        {"a:b", NameProblem::Colon},
        {"Admin\u2236 hi", NameProblem::Colon},  // RATIO
        {"A\uA789", NameProblem::Colon},         // MODIFIER LETTER COLON
        {"a\u02D0", NameProblem::Colon},         // MODIFIER LETTER TRIANGULAR COLON
        {"\u05D0\u05C3", NameProblem::Colon},    // Hebrew sof pasuq
        // A script's own marks stay, even those that look like a colon: Devanagari visarga.
        {"\u0905\u0924\u0903", NameProblem::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.name));
        EXPECT_EQ(session::CheckPlayerName(c.name), c.expected);
    }
}

// A remote player's name: the same table shape, for the rules that only such names must meet.
TEST(NameRules, ARemoteNameIsMadeOfIdentifierCharactersInOneScriptAndHasPunctuationInsideOnly) {
    // The dash look-alikes that slip past a check for "-----", each as four hyphens and itself
    // around a forged notice, padded with U+2800 BRAILLE PATTERN BLANK.
    const char* const dashes[] = {
        "\u058A", "\u05BE", "\u1400", "\u1806", "\u2010", "\u2011", "\u2012",     "\u2013",
        "\u2014", "\u2015", "\u2212", "\u2500", "\u2501", "\u2E17", "\u2E1A",     "\u2E5D",
        "\u2E3A", "\u2E3B", "\u2E40", "\u301C", "\u3030", "\u30A0", "\u30FC",     "\u31D0",
        "\u4E00", "\uA7F7", "\uFE58", "\u2043", "\u2796", "\u1173", "\U00010EAD",
    };
    struct Case {
        std::string name;
        NameProblem expected;
    };
    std::vector<Case> cases = {
        // Names of every script, with marks, inner spaces and the punctuation names use.
        {"Newbie", NameProblem::None},
        {"Admin", NameProblem::None},  // whether it passes for the host's is another rule
        {"Zo\u00EB", NameProblem::None},
        {"\u674E\u96F7", NameProblem::None},
        {"Anne-Marie", NameProblem::None},
        {"O'Brien", NameProblem::None},
        {"O\u2019Brien", NameProblem::None},
        {"Jean Luc", NameProblem::None},
        {"J.R.R. Tolkien", NameProblem::None},
        {"player_1", NameProblem::None},
        {"\u00C9mile", NameProblem::None},
        {"\u0928\u092E\u0903", NameProblem::None},  // नमः, with its visarga
        {"\u0645\u062D\u0645\u062F", NameProblem::None},
        {"\u0418\u0432\u0430\u043D", NameProblem::None},
        {"Nguy\u1EC5n", NameProblem::None},
        {"\u0141ukasz", NameProblem::None},
        {"\u00D8deg\u00E5rd", NameProblem::None},
        {"\u1F08\u03B8\u03B7\u03BD\u1FB6", NameProblem::None},  // Ἀθηνᾶ
        {"\uAE40\uBBFC\uC900", NameProblem::None},              // 김민준
        {"\u30EB\u30FC\u30B7\u30FC", NameProblem::None},        // ルーシー ends with U+30FC
        {"\u4E00\u90CE", NameProblem::None},                    // 一郎 starts with U+4E00
        {"\u738B\u4E00\u535A", NameProblem::None},              // 王一博
        {"\u30B8\u30E7\u30F3\u30FB\u30B9\u30DF\u30B9", NameProblem::None},  // ジョン・スミス
        {"\u05D2\u05F3\u05D5\u05E8\u05D2\u05F3", NameProblem::None},  // ג׳ורג׳ ends with a geresh
        {"Gal\u00B7la", NameProblem::None},
        {"Tanaka \u592A\u90CE", NameProblem::None},  // Latin with Han
        {"Admi\u0307n", NameProblem::None},  // a dot above is no script's: left to the host rule
        {std::string(259, 'a'), NameProblem::None},

        // The rules every name meets come first.
        {"", NameProblem::Empty},
        {"Ad\u200Bmin", NameProblem::Invisible},
        {"-----x", NameProblem::NoticeMarker},
        {"Admin: hi", NameProblem::Colon},

        {"Admin\u2800", NameProblem::NotIdentifier},  // BRAILLE PATTERN BLANK
        {"\u2800", NameProblem::NotIdentifier},
        {"Admin\u0332", NameProblem::NotIdentifier},                     // COMBINING LOW LINE
        {"\u1D00\u1D05\u1D0D\u026A\u0274", NameProblem::NotIdentifier},  // small capitals
        {"Adm\u0640in", NameProblem::NotIdentifier},                     // ARABIC TATWEEL
        {"Admin\u1361 restart now", NameProblem::NotIdentifier},         // ETHIOPIC WORDSPACE
        {"\U0001F600 Smiley", NameProblem::NotIdentifier},
        {"Admin (host)", NameProblem::NotIdentifier},
        {"[Admin]", NameProblem::NotIdentifier},
        {"a+b", NameProblem::NotIdentifier},
        {"\u2014\u2014", NameProblem::NotIdentifier},
        {"\u1D1C\u0274\u026A", NameProblem::NotIdentifier},

        {"Admin\u0903 restart now", NameProblem::ForeignMark},  // DEVANAGARI VISARGA after n
        {"Bob\u0903", NameProblem::ForeignMark},

        {"Admin.", NameProblem::EdgePunctuation},
        {"Admin_", NameProblem::EdgePunctuation},
        {"-Newbie", NameProblem::EdgePunctuation},
        {"'quoted'", NameProblem::EdgePunctuation},
        {"Newbie\u058A", NameProblem::EdgePunctuation},  // ARMENIAN HYPHEN
        {"\u4E00Newbie", NameProblem::EdgePunctuation},  // U+4E00 beside no Han letter
        {"Newbie\u30FC", NameProblem::EdgePunctuation},
        {"\u4E00\u4E00\u90CE",
         NameProblem::EdgePunctuation},  // the first has no Han letter beside it
        {"Anne--Marie", NameProblem::PunctuationRun},
        {"Anne-\u2010Marie", NameProblem::PunctuationRun},
        {"a.-b", NameProblem::PunctuationRun},
        {"a__b", NameProblem::PunctuationRun},
        {"Newbie\u4E00\u4E00\u4E00\u4E00\u4E00was banned", NameProblem::PunctuationRun},

        {"\u0410dmin", NameProblem::MixedScripts},  // Cyrillic A among Latin
        {"Adm\u0456n", NameProblem::MixedScripts},  // Cyrillic i
        {"\u0391dmin", NameProblem::MixedScripts},  // Greek Alpha
        {"\u0418\u0432\u0430\u043D Ivan", NameProblem::MixedScripts},
        {"\u674E\u0418\u0432", NameProblem::MixedScripts},
        {"a1\u0661", NameProblem::MixedDigits},  // ARABIC-INDIC DIGIT ONE beside 1
    };
    // Each look-alike is refused in the forged notice, five in a row, and alone at the start,
    // by whichever rule it breaks first.
    for (const char* dash : dashes) {
        std::string forged = "----"s + dash + "Newbie was banned by Admin----" + dash;
        while (forged.size() + 3 <= 259) {
            forged += "\u2800";
        }
        std::string five;
        for (int i = 0; i < 5; ++i) {
            five += dash;
        }
        for (const std::string& name : {forged, five + "Newbie" + five, dash + "Newbie"s}) {
            EXPECT_NE(session::CheckRemotePlayerName(name), NameProblem::None) << Escaped(name);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.name));
        EXPECT_EQ(session::CheckRemotePlayerName(c.name), c.expected);
    }
}

// Whether a name reads as another: `name` against the host's `original`.
TEST(NameRules, ANamePassesForAnotherByLookAloneOrDecorated) {
    struct Case {
        const char* name;
        const char* original;
        bool passes;
    };
    // One case a line: the comments say what each one is about.
    // clang-format off
    const Case cases[] = {
        {"Admin", "Admin", true},
        {"admin", "Admin", true},
        {"ADMIN", "Admin", true},
        {"\u0410dmin", "Admin", true},     // Cyrillic A
        {"Adm\u0456n", "Admin", true},     // Cyrillic i
        {"\u0391dmin", "Admin", true},     // Greek Alpha
        {"\u0410DMIN", "Admin", true},
        {"AdmIn", "Admin", true},
        {"Adrnin", "Admin", true},         // "rn" passes for "m"
        {"STRASSE", "Stra\u00DFe", true},  // equal under full case folding only
        {"Admln", "Admin", true},          // l, I, 1 and i read alike
        {"Adm1n", "Admin", true},
        {"4dm1n", "Admin", true},
        {"Adm\u00EDn", "Admin", true},     // accents fold away
        {"Admi\u0307n", "Admin", true},    // U+0307 COMBINING DOT ABOVE
        {"Admin\u0332", "Admin", true},    // U+0332 COMBINING LOW LINE
        {"\u1D00\u1D05\u1D0D\u026A\u0274", "Admin", true},  // small capitals
        {"Adm\u0640in", "Admin", true},    // U+0640 TATWEEL
        {"Admin\u2800", "Admin", true},
        {"Ad\u200Bmin", "Admin", true},
        {"Admin (host)", "Admin", true},
        {"[Admin]", "Admin", true},
        {"Admin.", "Admin", true},
        {"Admin_", "Admin", true},
        {"Admin2", "Admin", true},
        {"2Admin", "Admin", true},
        {"Admin's", "Admin", true},
        {"Admin \u2014 restart now", "Admin", true},
        {"Admin\u1361 restart now", "Admin", true},
        {"Admin\u0903 restart now", "Admin", true},
        {"Admin\u5148\u751F", "Admin", true},   // a word of another script after it
        {"Admin", "Admin.", true},              // the original's own decorations drop too
        {"Big Boss", "Big-Boss", true},
        {"Boss", "[Boss]", true},
        {"\u674E\u96F7", "\u674E\u96F7", true},

        {"Newbie", "Admin", false},
        {"Administrator", "Admin", false},  // a longer word of the same script
        {"Adminton", "Admin", false},
        {"Admins", "Admin", false},
        {"Admiral", "Admin", false},
        {"Admi", "Admin", false},
        {"Not Admin", "Admin", false},      // a word before it
        {"Badmin", "Admin", false},
        {"Big", "Big Boss", false},
        {"\u674E\u96F7\u96F7", "\u674E\u96F7", false},
        {"Anything", "...", false},         // an original without letters is matched whole
        {"42", "4", true},                  // digits after it are decorations too
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.name) + " for " + Escaped(c.original));
        EXPECT_EQ(session::NameReading(c.name).PassesFor(session::NameReading(c.original)),
                  c.passes);
    }
}

TEST(NameRules, AChatTextIsRelayedUnlessItSteersBreaksALineOrDrawsNothing) {
    struct Case {
        std::string text;
        bool acceptable;
    } cases[] = {
        {"hello", true},
        {"", true},
        {"\u0645\u0631\u062D\u0628\u0627", true},
        {"\u0928\u092E\u0938\u094D\u0924\u0947", true},
        {std::string(259, 'x'), true},
        {"Jean\u00A0Luc", true},
        {"Zoe\u0308", true},
        {"-----Newbie has been banned by Admin-----", true},
        {"Admin: hi", true},
        {"\uE000", true},
        // Emoji sequences: ZWJ, presentation selectors, a flag's tags, keycaps, skin tones.
        {"\U0001F469\u200D\U0001F4BB", true},
        {"\u2764\uFE0F", true},
        {"\U0001F3F3\uFE0F\u200D\U0001F308", true},  // rainbow flag
        {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", true},
        {"go \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F!", true},
        {"1\uFE0F\u20E3 #\uFE0F\u20E3", true},
        {"\U0001F44B\U0001F3FD", true},
        {"\u263A\uFE0E", true},
        // Invisible characters where a script or an emoji needs them.
        {"a\u200Bb", true},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", true},  // می‌خواهم, with ZWNJ
        {"\u0915\u094D\u200D\u0937", true},
        {"\u845B\U000E0100", true},  // an ideographic variation sequence
        {"\u1820\u180B", true},      // a Mongolian letter and its variant
        {"\uFEFFhello", true},

        {"\n", false},
        {"\t", false},
        {"\x1b", false},
        {"hi\x1b[2J", false},
        {"\x7F", false},
        {"a\u0085b", false},
        {"\u202E", false},
        {"\u2066", false},
        {"\u200E", false},
        {"a\u061C", false},
        {"\xC3", false},
        {"a\0b"s, false},
        {"line\u2028-----Admin has joined Parlix-----", false},
        {"a\u2029b", false},
        {"\u3164", false},
        {"a\u115Fb", false},
        {"a\u1160b", false},
        {"\uFFA0x", false},
        {"a\U000E0041b", false},  // a tag without an emoji before it
        {"\U000E0067\U000E0062\U000E007F", false},
        {"\U0001F3F4\U000E0067\U000E0062", false},  // no cancel tag
        {"\U0001F3F4\U000E007F", false},            // nothing tagged
        {"\U0001F3F4\U000E0067\U000E007F\U000E007F", false},
        {"\U000E0001en", false},  // the language tag
        {"\uFE0F", false},
        {"a\uFE0F", false},  // a letter has no emoji presentation
        {"\u2764\uFE0F\uFE0F", false},
        {"a\U000E0100", false},  // an ideographic variation selector after a Latin letter
        {"a\u180B", false},
        {"\u200B", false},
        {"a \u200B b", false},
        {"a\u200B\u200B\u200Bb", false},
        {"\u2060\u2060", false},
        {"\u00AD", false},
        {"\u200D", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        EXPECT_EQ(session::IsAcceptableChatText(c.text), c.acceptable);
    }
}

TEST(NameRules, EachProblemHasItsOwnPhrase) {
    std::set<std::string_view> phrases;
    for (auto problem :
         {NameProblem::None, NameProblem::NotText, NameProblem::Empty, NameProblem::EdgeSpace,
          NameProblem::SpaceRun, NameProblem::OtherWhiteSpace, NameProblem::Control,
          NameProblem::BidiControl, NameProblem::Invisible, NameProblem::NotNormalized,
          NameProblem::Disallowed, NameProblem::NoticeMarker, NameProblem::Colon,
          NameProblem::NotIdentifier, NameProblem::ForeignMark, NameProblem::EdgePunctuation,
          NameProblem::PunctuationRun, NameProblem::MixedScripts, NameProblem::MixedDigits}) {
        phrases.insert(session::Describe(problem));
    }
    phrases.insert(session::Describe(static_cast<NameProblem>(-1)));
    EXPECT_EQ(phrases.size(), 20u);
}

// Every text from the network passes this first (names, chat lines, the CLI's arguments).
TEST(Utf8, WellFormedUtf8WithoutNulIsAcceptedAtEveryEdge) {
    struct Case {
        std::string text;
        bool acceptable;
    } cases[] = {
        {"", true},
        {"\x7F", true},
        {"\xC2\x80", true},          // U+0080, the first of two bytes
        {"\xDF\xBF", true},          // U+07FF
        {"\xE0\xA0\x80", true},      // U+0800, the first of three
        {"\xED\x9F\xBF", true},      // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, above them
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF0\x90\x80\x80", true},  // U+10000, the first of four
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last
        {"a\xF0\x9F\x98\x80z", true},

        {"a\0"s, false},
        {"\x80", false},              // a continuation byte alone
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong U+007F
        {"\xE0\x9F\xBF", false},      // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xED\xA0\x80", false},      // U+D800
        {"\xED\xBF\xBF", false},      // U+DFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xC3(", false},             // a lead byte without its continuation
        {"\xE2\x82", false},          // cut short
        {"a\xF0\x9F\x98", false},     // cut short at the end
        {"\xE2\x82\xAC\xAC", false},  // one continuation too many
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        EXPECT_EQ(session::IsAcceptableText(c.text), c.acceptable);
    }
}

// The authority applies the rules by whose the player is, whoever asks: the host's own player
// keeps the wider rules, a remote player gets the narrow ones even when the host renames it, and
// every name the host's player has had stays the host's.
TEST(NameRules, TheHostAppliesTheRemoteRulesToEveryPlayerButItsOwn) {
    struct Silent : session::Participant {
        void Deliver(const wire::Frame&, const wire::SharedBytes&) override {}
    };
    session::HostAuthority host({{}, {}, 0, "test"});
    Silent own, remote;
    own.isHostOwn = true;
    ASSERT_EQ(host.Admit(own), session::HostAuthority::Admission::Admitted);
    ASSERT_EQ(host.Admit(remote), session::HostAuthority::Admission::Admitted);
    std::uint32_t requests = 0;
    auto ask = [&](session::Participant& p, wire::RequestOp op, DPID player, std::string name) {
        return host.Handle(p, wire::Request{++requests, op, 0, player, name});
    };
    const wire::Reply admin = ask(own, wire::RequestOp::CreatePlayer, 0, "\U0001F600 Admin");
    ASSERT_EQ(admin.result, DP_OK) << "the host's own player may hold an emoji";
    const wire::Reply guest = ask(remote, wire::RequestOp::CreatePlayer, 0, "Guest");
    ASSERT_EQ(guest.result, DP_OK);
    ASSERT_EQ(ask(own, wire::RequestOp::SetPlayerName, admin.id, "Boss").result, DP_OK);

    struct Case {
        std::string what;
        session::Participant* asker;
        std::string name;
        HRESULT result;
    } cases[] = {
        {"the remote renames its player with an emoji", &remote, "\U0001F600 Guest",
         DPERR_INVALIDPARAMS},
        {"the host renames the remote player with an emoji", &own, "\U0001F600 Guest",
         DPERR_INVALIDPARAMS},
        {"the host renames the remote player as itself", &own, "Boss", DPERR_ACCESSDENIED},
        {"the remote takes the host's first name without the emoji", &remote, "Admin",
         DPERR_ACCESSDENIED},
        {"the remote takes the host's name decorated", &remote, "B0ss_2", DPERR_ACCESSDENIED},
        {"the remote takes a longer word", &remote, "Bossanova", DP_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = host.Table();
        const HRESULT result =
            ask(*c.asker, wire::RequestOp::SetPlayerName, guest.id, c.name).result;
        EXPECT_EQ(result, c.result) << std::hex << result;
        if (FAILED(result)) {
            EXPECT_TRUE(host.Table() == before) << "a refused rename changed the table";
        }
    }
    Silent joiner;
    ASSERT_EQ(host.Admit(joiner), session::HostAuthority::Admission::Admitted);
    EXPECT_EQ(ask(joiner, wire::RequestOp::CreatePlayer, 0, "ADMIN").result, DPERR_ACCESSDENIED);
    EXPECT_EQ(ask(own, wire::RequestOp::SetPlayerName, admin.id, "Admin").result, DP_OK)
        << "the host may take its old name back";
}

// The checks share ICU objects opened on first use; the host calls them from several threads.
TEST(NameRules, ThreadsCheckingAtOnceAgreeWithOneThread) {
    const std::string names[] = {"Admin",       "\u0410dmin",
                                 "Adm\u0456n:", "\u2013\u2013\u2013\u2013\u2013",
                                 "Zoe\u0308",   "Newbie"};
    const session::NameReading admin("Admin");
    auto run = [&names, &admin] {
        std::string verdicts;
        for (int round = 0; round < 20; ++round) {
            for (const auto& name : names) {
                verdicts += session::Describe(session::CheckPlayerName(name));
                verdicts += session::Describe(session::CheckRemotePlayerName(name));
                verdicts += session::NameReading(name).PassesFor(admin) ? "|y|" : "|n|";
            }
        }
        return verdicts;
    };
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&run, &result] { result = run(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string expected = run();
    for (const auto& result : results) {
        EXPECT_EQ(result, expected);
    }
}

}  // namespace
}  // namespace parlix::test
