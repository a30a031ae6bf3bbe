// Turns parlix-cli's standard input into commands: bytes are cut into lines, and each line is
// parsed into one command or into the reason it is malformed. Pure text handling, no session
// calls. One thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/service/participant_limits.h"

namespace parlix::cli {

// The longest text a name, channel name or chat line may have, in bytes: the session's field
// limit, without the terminating zero.
inline constexpr std::size_t kMaxTextBytes = session::kMaxTextBytes;

// Longer input lines are never commands; they are dropped and reported, so that a runaway writer
// cannot grow the reader's memory.
inline constexpr std::size_t kMaxLineBytes = 4096;

enum class Verb { Say, Join, Name, Players, Channels, Add, Delete, All, Kick, Ban, Quit };

struct Command {
    Verb verb;
    std::string argument;  // the text, channel name or player name; empty for verbs without one
    // `ban NAME /48`: the ban covers the IPv6 /48 of the player's source, not the source alone.
    bool wholeSlash48 = false;
};

struct MalformedCommand {
    std::string reason;
};

using ParsedCommand = std::variant<Command, MalformedCommand>;

// A line without its end of line. Blank lines are not commands: the caller skips them.
ParsedCommand ParseCommand(std::string_view line);

bool IsBlank(std::string_view line);

struct InputLine {
    std::string text;
    bool tooLong = false;  // the line passed kMaxLineBytes; text is empty
};

class LineReader {
  public:
    // Appends bytes; returns the lines they complete, in order.
    std::vector<InputLine> Feed(std::span<const char> bytes);

    // At the end of input: the last line when it had no end of line.
    std::vector<InputLine> Finish();

  private:
    std::string pending_;
    bool discarding_ = false;
};

}  // namespace parlix::cli
