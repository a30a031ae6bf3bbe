// Drives one parlix-cli process in an end-to-end test: sends command lines, reads its JSON events
// and waits, bounded, for the event a test expects. Every event read is kept, so a test can also
// check what did not arrive. Lines that are not JSON objects fail the running test. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/loopback_session.h"

namespace parlix::testing {

using Json = nlohmann::json;
using EventMatch = std::function<bool(const Json&)>;

inline constexpr std::chrono::milliseconds kEventWait{10000};

// A session port of the test's own, and the settings that keep a session on loopback and on it.
using test::FreePort;
using test::LoopbackSession;

// Matches an event by name and by the given fields, e.g. Event("chat", {{"text", "hi"}}).
EventMatch Event(const std::string& name, const Json& fields = Json::object());

class CliParticipant {
  public:
    // Starts parlix-cli (the one this build made, or another build's named in PARLIX_CLI, to
    // measure an earlier version alike) with the arguments, e.g. {"join", "--name", "A"}; through
    // the launcher when there is one, e.g. LoopbackNamespace::Launcher().
    CliParticipant(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   const std::vector<std::string>& launcher = {});

    static std::string Program();

    bool Send(const std::string& line) { return process_.WriteLine(line); }

    // The first event, among those already read and those that follow within the wait, that
    // matches; empty when none does.
    std::optional<Json> WaitFor(const EventMatch& match,
                                std::chrono::milliseconds wait = kEventWait);

    // Reads whatever arrives within the wait (the output ends early when the process ends).
    void ReadFor(std::chrono::milliseconds wait);

    bool Saw(const EventMatch& match) const;
    const std::vector<Json>& Events() const { return events_; }

    test::ChildProcess& Process() { return process_; }

  private:
    bool ReadOne(std::chrono::milliseconds wait);

    test::ChildProcess process_;
    std::vector<Json> events_;
};

}  // namespace parlix::testing
