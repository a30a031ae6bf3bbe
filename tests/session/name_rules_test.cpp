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

#include "session/name_rules.h"
#include "session/utf8.h"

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

TEST(NameRules, ANameResemblesAnotherByCaseOrByLook) {
    struct Case {
        const char* name;
        const char* other;
        bool resembles;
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
        {"\u0410DMIN", "Admin", true},     // alike only once both are folded
        {"AdmIn", "Admin", true},
        {"Adrnin", "Admin", true},         // "rn" passes for "m"
        {"STRASSE", "Stra\u00DFe", true},  // equal under full case folding only
        {"Admln", "AdmIn", true},          // a capital I looks like a small L
        {"Adm1n", "AdmIn", true},

        {"Newbie", "Admin", false},
        {"Admiral", "Admin", false},
        {"Admin2", "Admin", false},
        {"Admi", "Admin", false},
        {"Admln", "Admin", false},         // the dot of a small i tells them apart
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(Escaped(c.name) + " against " + Escaped(c.other));
        EXPECT_EQ(session::ResemblesName(c.name, c.other), c.resembles);
        EXPECT_EQ(session::ResemblesName(c.other, c.name), c.resembles);
    }
}

TEST(NameRules, AChatTextMayHoldAnythingButControlsAndBidiControls) {
    struct Case {
        std::string text;
        bool acceptable;
    } cases[] = {
        {"hello", true},
        {"", true},
        {"\U0001F469\u200D\U0001F4BB", true},
        {"\u2764\uFE0F", true},
        {"\u0645\u0631\u062D\u0628\u0627", true},
        {std::string(259, 'x'), true},
        {"a\u200Bb", true},
        {"Jean\u00A0Luc", true},
        {"Zoe\u0308", true},
        {"-----Newbie has been banned by Admin-----", true},
        {"Admin: hi", true},
        {"\uE000", true},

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
          NameProblem::Disallowed, NameProblem::NoticeMarker, NameProblem::Colon}) {
        phrases.insert(session::Describe(problem));
    }
    phrases.insert(session::Describe(static_cast<NameProblem>(-1)));
    EXPECT_EQ(phrases.size(), 14u);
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

// The checks share ICU objects opened on first use; the host calls them from several threads.
TEST(NameRules, ThreadsCheckingAtOnceAgreeWithOneThread) {
    const std::string names[] = {"Admin",       "\u0410dmin",
                                 "Adm\u0456n:", "\u2013\u2013\u2013\u2013\u2013",
                                 "Zoe\u0308",   "Newbie"};
    auto run = [&names] {
        std::string verdicts;
        for (int round = 0; round < 20; ++round) {
            for (const auto& name : names) {
                verdicts += session::Describe(session::CheckPlayerName(name));
                verdicts += session::ResemblesName(name, "Admin") ? "|y|" : "|n|";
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
