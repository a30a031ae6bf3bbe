/*
 * Splits the work between a stateful reader and a stateless parser. LineReader carries an
 * unfinished line from one Feed to the next, and Finish has to follow the last Feed or a final
 * line without a newline stays behind. ParseCommand cuts a line into verb and argument, looks the
 * verb up in a table and then checks the argument. It reports a blank line as an unknown command,
 * so IsBlank has to be asked first.
 */
#include "tools/command_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "session/service/participant_limits.h"

namespace parlix::cli {
namespace {

struct VerbForm {
    std::string_view word;
    Verb verb;
    const char* argumentName;  // null when the verb takes no argument
};

// The size must match the rows: a spare row would have an empty word, which FindVerb would match
// for a blank line.
constexpr std::array<VerbForm, 11> kVerbs{{
    {"say", Verb::Say, "a text"},
    {"join", Verb::Join, "a channel name"},
    {"name", Verb::Name, "a name"},
    {"players", Verb::Players, nullptr},
    {"channels", Verb::Channels, nullptr},
    {"add", Verb::Add, "a channel name"},
    {"delete", Verb::Delete, "a channel name"},
    {"all", Verb::All, "a text"},
    {"kick", Verb::Kick, "a player name"},
    {"ban", Verb::Ban, "a player name"},
    {"quit", Verb::Quit, nullptr},
}};

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// Feed cuts at '\n' alone, so a line written with CRLF still carries its '\r' here.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

std::optional<VerbForm> FindVerb(std::string_view word) {
    for (const VerbForm& form : kVerbs) {
        if (form.word == word) {
            return form;
        }
    }
    return std::nullopt;
}

}  // namespace

// An empty line counts as blank too, since all_of holds for an empty range.
bool IsBlank(std::string_view line) {
    line = WithoutLineEnd(line);
    return std::all_of(line.begin(), line.end(), IsSpace);
}

ParsedCommand ParseCommand(std::string_view line) {
    line = WithoutLineEnd(line);
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < line.size() && !IsSpace(line[end])) {
        ++end;
    }
    const std::string_view word = line.substr(start, end - start);
    // For "  say  hi there", start is 2, end 5 and argumentStart 7, which leaves "hi there". With
    // no argument it reaches line.size(), where substr still gives an empty view.
    std::size_t argumentStart = end;
    while (argumentStart < line.size() && IsSpace(line[argumentStart])) {
        ++argumentStart;
    }
    // The argument is kept as written after the separating blanks: names and texts may hold
    // blanks of their own.
    std::string_view argument = line.substr(argumentStart);

    const std::optional<VerbForm> form = FindVerb(word);
    if (!form) {
        return MalformedCommand{"unknown command \"" + std::string(word) + "\""};
    }
    if (form->argumentName == nullptr) {
        if (!argument.empty()) {
            return MalformedCommand{std::string(word) + " takes no argument"};
        }
        return Command{form->verb, {}};
    }
    // A ban's width is a last word "/48"; the player's name is what comes before it.
    bool wholeSlash48 = false;
    if (form->verb == Verb::Ban) {
        std::string_view rest = argument;
        while (!rest.empty() && IsSpace(rest.back())) {
            rest.remove_suffix(1);
        }
        constexpr std::string_view kSlash48 = "/48";
        // The blank before "/48" is required, so "ban Bob/48" names the player "Bob/48", while
        // "ban Bob /48" gives "Bob" and the wide ban. A lone "/48" leaves no name and is refused
        // below. The size test keeps the index from wrapping.
        if (rest == kSlash48 || (rest.ends_with(kSlash48) && rest.size() > kSlash48.size() &&
                                 IsSpace(rest[rest.size() - kSlash48.size() - 1]))) {
            wholeSlash48 = true;
            rest.remove_suffix(kSlash48.size());
            while (!rest.empty() && IsSpace(rest.back())) {
                rest.remove_suffix(1);
            }
            argument = rest;
        }
    }
    if (argument.empty()) {
        return MalformedCommand{std::string(word) + " needs " + form->argumentName};
    }
    // The session takes UTF-8 only; a line it would drop is refused here, where it can be said.
    if (!parlix::session::IsAcceptableText(argument)) {
        return MalformedCommand{std::string(word) +
                                ": the argument is not UTF-8 text (or holds a zero byte)"};
    }
    if (argument.size() > kMaxTextBytes) {
        return MalformedCommand{std::string(word) + ": the argument is longer than " +
                                std::to_string(kMaxTextBytes) + " bytes"};
    }
    return Command{form->verb, std::string(argument), wholeSlash48};
}

// Input may be cut anywhere: "sa" and then "y hi\n" yield the single line "say hi".
std::vector<InputLine> LineReader::Feed(std::span<const char> bytes) {
    std::vector<InputLine> lines;
    for (char c : bytes) {
        if (c == '\n') {
            if (discarding_) {
                lines.push_back({{}, true});
                discarding_ = false;
            } else {
                lines.push_back({std::exchange(pending_, {}), false});
            }
            continue;
        }
        if (discarding_) {
            continue;
        }
        // A line of exactly 4096 bytes still passes; one more byte drops it all, and the rest is
        // skipped up to the newline, where it is reported once, in its place among the lines.
        if (pending_.size() == kMaxLineBytes) {
            pending_.clear();
            discarding_ = true;
            continue;
        }
        pending_.push_back(c);
    }
    return lines;
}

std::vector<InputLine> LineReader::Finish() {
    std::vector<InputLine> lines;
    if (discarding_) {
        lines.push_back({{}, true});
    } else if (!pending_.empty()) {
        lines.push_back({std::exchange(pending_, {}), false});
    }
    discarding_ = false;
    return lines;
}

}  // namespace parlix::cli
