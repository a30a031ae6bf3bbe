/*
 * Runs parlix-cli as a child process and turns its output lines into stored JSON events. WaitFor
 * and ReadFor both pull lines through ReadOne, which appends to events_; Saw searches only what is
 * stored, so a check for absence means something only after enough has been read.
 */
#include "tests/cli/cli_participant.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace parlix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The launcher's program, or parlix-cli itself without one.
std::string FirstProgram(const std::vector<std::string>& launcher) {
    return launcher.empty() ? CliParticipant::Program() : launcher.front();
}

// The launcher's arguments, then parlix-cli and its own.
std::vector<std::string> AllArguments(const std::vector<std::string>& launcher,
                                      const std::vector<std::string>& arguments) {
    if (launcher.empty()) {
        return arguments;
    }
    // With launcher {"/usr/bin/prlimit", "--nofile=256:512"} and arguments {"host"}, prlimit
    // receives "--nofile=256:512", the parlix-cli path and "host".
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(CliParticipant::Program());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

}  // namespace

EventMatch Event(const std::string& name, const Json& fields) {
    return [name, fields](const Json& event) {
        // The object test comes first because value() throws on any other JSON type.
        if (!event.is_object() || event.value("event", "") != name) {
            return false;
        }
        for (const auto& [key, value] : fields.items()) {
            // On a const object, operator[] requires the key to exist, hence contains() first.
            // Fields not listed are ignored.
            if (!event.contains(key) || event[key] != value) {
                return false;
            }
        }
        return true;
    };
}

std::string CliParticipant::Program() {
    // A variable set to an empty string counts as unset.
    if (const char* other = std::getenv("PARLIX_CLI"); other && *other) {
        return other;
    }
    return PARLIX_CLI_PATH;
}

CliParticipant::CliParticipant(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& launcher)
    : process_(FirstProgram(launcher), AllArguments(launcher, arguments), environment) {}

bool CliParticipant::ReadOne(std::chrono::milliseconds wait) {
    const std::optional<std::string> line = process_.ReadLine(wait);
    if (!line) {
        return false;
    }
    // Without exceptions, a parse error yields a discarded value, handled below.
    Json event = Json::parse(*line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        ADD_FAILURE() << "parlix-cli wrote a line that is not an event: " << *line;
        // True means a line was consumed, so callers keep reading after a bad one; false means
        // none came.
        return true;
    }
    events_.push_back(std::move(event));
    return true;
}

std::optional<Json> CliParticipant::WaitFor(const EventMatch& match,
                                            std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    // Outlives each read, so no event is matched twice.
    std::size_t checked = 0;
    while (true) {
        for (; checked < events_.size(); ++checked) {
            // Matchers get the stored element itself; a test may compute its index from its
            // address.
            if (match(events_[checked])) {
                return events_[checked];
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Stored events were checked first, so even a zero wait can succeed.
        if (left.count() <= 0 || !ReadOne(left)) {
            return std::nullopt;
        }
    }
}

void CliParticipant::ReadFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !ReadOne(left)) {
            return;
        }
    }
}

bool CliParticipant::Saw(const EventMatch& match) const {
    for (const Json& event : events_) {
        if (match(event)) {
            return true;
        }
    }
    return false;
}

}  // namespace parlix::testing
