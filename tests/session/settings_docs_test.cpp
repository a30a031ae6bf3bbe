// The documentation lists the settings as the table does: README's two tables, the manual pages'
// ENVIRONMENT section, packaging/parlix.default, and the defaults that docs/protocol.md and
// docs/cli.md quote. Each difference is named with its file, so that a changed default or a new
// setting shows where the words must change too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "session/settings/settings.h"

namespace parlix::test {
namespace {

// What a document says of the settings: each name with the default it gives, as written.
using Listed = std::vector<std::pair<std::string, std::string>>;

const std::regex kName("PARLIX_[A-Z0-9_]+");

std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(PARLIX_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path << " cannot be read";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Trim(std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
}

std::vector<std::string> NamesIn(const std::string& text) {
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
        names.push_back(it->str());
    }
    return names;
}

const session::SettingInfo* Find(const std::string& name) {
    for (const auto& s : session::SettingsTable()) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

// A default made comparable: without backticks and bold marks, a number without the spaces
// between its digits, its unit of bytes applied and what follows it dropped ("262 144 bytes/s"
// and "256 KiB" are 262144, "5/s" is 5).
std::string Normal(std::string text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '`' || c == '*'; }),
        text.end());
    text = Trim(text);
    static const std::regex number("^([0-9][0-9 ]*)( ?([KM])iB)?");
    std::smatch m;
    if (!std::regex_search(text, m, number)) {
        return text;
    }
    std::string digits = m[1].str();
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    unsigned long long value = std::stoull(digits);
    if (m[3].matched) {
        value <<= m[3].str() == "K" ? 10 : 20;
    }
    return std::to_string(value);
}

std::string TableDefault(const session::SettingInfo& s) {
    return std::string(s.defaultValue.empty() ? s.defaultWords : s.defaultValue);
}

// Every difference between what `doc` lists and the table; a `complete` document lists every
// setting once.
std::vector<std::string> Differences(const std::string& doc, const Listed& listed, bool complete) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& [name, given] : listed) {
        const session::SettingInfo* s = Find(name);
        if (s == nullptr) {
            continue;  // StrangeNames says so
        }
        if (!seen.insert(name).second && complete) {
            out.push_back(doc + " lists " + name + " twice");
        }
        if (Normal(given) != Normal(TableDefault(*s))) {
            out.push_back(doc + " gives " + name + " the default \"" + given +
                          "\"; the table says \"" + TableDefault(*s) + "\"");
        }
    }
    for (const auto& s : session::SettingsTable()) {
        if (complete && !seen.contains(s.name)) {
            out.push_back(doc + " does not list " + s.name);
        }
    }
    return out;
}

// Names a document mentions anywhere that are no setting (build placeholders, @...@, aside).
std::vector<std::string> StrangeNames(const std::string& doc, const std::string& text) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        const bool placeholder = at > 0 && text[at - 1] == '@';
        if (!placeholder && Find(it->str()) == nullptr) {
            out.push_back(doc + " names " + it->str() + ", which is no setting");
        }
    }
    return out;
}

std::string Joined(const std::vector<std::string>& differences) {
    std::string out;
    for (const auto& d : differences) {
        out += "\n  " + d;
    }
    return out;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// README: the rows of its settings tables, "| `NAME`[, `NAME`] | default | meaning |".
Listed ReadmeRows(const std::string& text) {
    Listed listed;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("| `PARLIX_", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) {
            cells.push_back(Trim(cell));
        }
        for (const std::string& name : NamesIn(cells.at(0))) {
            listed.emplace_back(name, cells.size() > 1 ? cells[1] : "");
        }
    }
    return listed;
}

// A groff source as the lines a reader sees: font macros joined into their text, escapes
// resolved; paragraph macros kept as they are.
std::vector<std::string> GroffText(const std::string& source) {
    std::vector<std::string> out;
    for (std::string line : Lines(source)) {
        if (!line.empty() && line[0] == '.') {
            const std::string macro = line.substr(1, line.find(' ') - 1);
            static const std::set<std::string> fonts = {"B",  "I",  "BR", "RB",
                                                        "IR", "RI", "BI", "IB"};
            if (!fonts.contains(macro)) {
                out.push_back(line);
                continue;
            }
            const bool alternating = macro.size() == 2;
            std::string text;
            static const std::regex argument("\"([^\"]*)\"|([^ ]+)");
            const std::string args = line.substr(std::min(line.size(), macro.size() + 2));
            for (std::sregex_iterator it(args.begin(), args.end(), argument), end; it != end;
                 ++it) {
                if (!text.empty() && !alternating) {
                    text += ' ';
                }
                text += (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            }
            line = text;
        }
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        line = std::regex_replace(line, std::regex(R"(\\&)"), "");
        out.push_back(line);
    }
    return out;
}

// The manual pages' ENVIRONMENT: ".TP", a line of names, then the text, which says
// "Default: X." or "(default X)".
Listed ManualEntries(const std::string& source) {
    Listed listed;
    const std::vector<std::string> lines = GroffText(source);
    static const std::regex stated(R"(Default: (.*?)\.(?: |$)|\(default ([^)]*)\))");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP") {
            continue;
        }
        std::string body;
        for (std::size_t j = i + 2; j < lines.size() && lines[j][0] != '.'; ++j) {
            body += lines[j] + " ";
        }
        std::smatch m;
        const std::string given = !std::regex_search(body, m, stated) ? ""
                                  : m[1].matched                      ? m[1].str()
                                                                      : m[2].str();
        for (const std::string& name : NamesIn(lines[i + 1])) {
            listed.emplace_back(name, given);
        }
    }
    return listed;
}

// packaging/parlix.default: "#NAME=value" a setting. Where unset means words rather than a value,
// the value is an example and the comment above says "unset, WORDS".
Listed DefaultFileEntries(const std::string& text) {
    Listed listed;
    const std::vector<std::string> lines = Lines(text);
    static const std::regex assignment("^#?(PARLIX_[A-Z0-9_]+)=(.*)$");
    static const std::regex unset("unset, ([^.;]*)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, assignment)) {
            continue;
        }
        const session::SettingInfo* s = Find(m[1].str());
        std::string given = m[2].str();
        if (s != nullptr && s->defaultValue.empty()) {
            std::string comment;
            for (std::size_t j = i; j-- > 0 && !lines[j].empty();) {
                if (!std::regex_match(lines[j], assignment)) {
                    comment = lines[j] + " " + comment;
                }
            }
            std::smatch words;
            given = std::regex_search(comment, words, unset) ? words[1].str()
                                                             : "(no \"unset, ...\" above it)";
        }
        listed.emplace_back(m[1].str(), given);
    }
    return listed;
}

// The defaults a page of prose quotes: a table cell after the name's that starts with a number,
// "`NAME`, 8 by default", "`NAME`, 64 MiB)", "`NAME` at its default of 1", "`NAME` (default
// `v`)", a host's log line "over NAME (8)", and "Default port: **29170**".
Listed QuotedDefaults(const std::string& text) {
    Listed listed;
    for (const std::string& line : Lines(text)) {
        if (line.empty() || line[0] != '|') {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) {
            cells.push_back(Trim(cell));
        }
        for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
            const std::vector<std::string> names = NamesIn(cells[c]);
            if (names.size() == 1 && !cells[c + 1].empty() &&
                std::isdigit(static_cast<unsigned char>(cells[c + 1][0]))) {
                listed.emplace_back(names[0], cells[c + 1]);
            }
        }
    }
    std::string prose = std::regex_replace(text, std::regex("\n"), " ");
    static const std::vector<std::regex> forms = {
        std::regex("`(PARLIX_[A-Z0-9_]+)`(?:, | at its default of )"
                   "([0-9][0-9 ]*(?: ?[KM]iB)?)(?= by default|\\)|,)"),
        std::regex("`(PARLIX_[A-Z0-9_]+)` \\(default `([^`]*)`\\)"),
        std::regex("(?:over|at) (PARLIX_[A-Z0-9_]+) \\(([0-9][0-9 ]*)"),
    };
    for (const std::regex& form : forms) {
        for (std::sregex_iterator it(prose.begin(), prose.end(), form), end; it != end; ++it) {
            listed.emplace_back((*it)[1].str(), (*it)[2].str());
        }
    }
    std::smatch port;
    if (std::regex_search(prose, port, std::regex(R"(Default port: \*\*([0-9]+)\*\*)"))) {
        listed.emplace_back("PARLIX_PORT", port[1].str());
    }
    return listed;
}

TEST(SettingsDocs, TheReadmeListsEverySettingWithItsDefault) {
    const std::string text = ReadSource("README.md");
    std::vector<std::string> differences = Differences("README.md", ReadmeRows(text), true);
    Append(differences, StrangeNames("README.md", text));
    EXPECT_TRUE(differences.empty()) << Joined(differences);
}

TEST(SettingsDocs, TheManualPagesListEverySettingWithItsDefault) {
    const std::string section = ReadSource("packaging/man/environment.man");
    std::vector<std::string> differences =
        Differences("packaging/man/environment.man", ManualEntries(section), true);
    Append(differences, StrangeNames("packaging/man/environment.man", section));
    for (const char* page : {"parlix-host.1.in", "parlix-client.1.in", "parlix-cli.1.in"}) {
        const std::string path = std::string("packaging/man/") + page;
        const std::string text = ReadSource(path);
        if (text.find("@PARLIX_MAN_ENVIRONMENT@") == std::string::npos) {
            differences.push_back(path + " does not include the ENVIRONMENT section");
        }
        Append(differences, StrangeNames(path, text));
    }
    EXPECT_TRUE(differences.empty()) << Joined(differences);
}

TEST(SettingsDocs, TheHeadlessHostsDefaultFileListsEverySettingWithItsDefault) {
    const std::string text = ReadSource("packaging/parlix.default");
    std::vector<std::string> differences =
        Differences("packaging/parlix.default", DefaultFileEntries(text), true);
    Append(differences, StrangeNames("packaging/parlix.default", text));
    EXPECT_TRUE(differences.empty()) << Joined(differences);
}

TEST(SettingsDocs, DefaultsQuotedInTheProtocolAndCliPagesAreTheTables) {
    std::vector<std::string> differences;
    std::size_t quoted = 0;
    for (const char* page : {"docs/protocol.md", "docs/cli.md"}) {
        const std::string text = ReadSource(page);
        const Listed listed = QuotedDefaults(text);
        quoted += listed.size();
        Append(differences, Differences(page, listed, false));
        Append(differences, StrangeNames(page, text));
    }
    EXPECT_TRUE(differences.empty()) << Joined(differences);
    // The pages quote some twenty defaults: far fewer found means the forms above went stale.
    EXPECT_GE(quoted, 15u);
}

}  // namespace
}  // namespace parlix::test
