/*
 * Polls the standard error a participant has produced until a predicate accepts it or a deadline
 * passes. Both public waits share that loop and differ in their predicate, which sees the whole
 * text again after each short read, so words split across two reads are still found.
 */
#include "tests/cli/host_output.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;

// Waits until `found` accepts the standard error read so far.
bool WaitForError(CliParticipant& participant, const std::function<bool(const std::string&)>& found,
                  std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The text is tested before the clock, so even a zero wait checks what was already collected.
    while (!found(participant.Process().ErrorOutput())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Reading its events collects its standard error on the way. Once its output has ended
        // that returns at once, so the wait goes on in small steps.
        participant.ReadFor(20ms);
        // Tests that an exit code is present, not its value, so an exit with 0 counts too.
        if (participant.Process().Wait(0ms)) {
            std::this_thread::sleep_for(5ms);
        }
    }
    return true;
}

}  // namespace

bool WaitForErrorOutput(CliParticipant& participant, std::string_view words,
                        std::chrono::milliseconds wait) {
    return WaitForError(
        participant, [&](const std::string& errors) { return errors.find(words) != errors.npos; },
        wait);
}

std::optional<std::string> WaitForErrorLine(CliParticipant& participant, std::string_view words,
                                            std::chrono::milliseconds wait) {
    std::optional<std::string> rest;
    // The result can be ignored: rest is set only when the predicate accepts.
    WaitForError(
        participant,
        [&](const std::string& errors) {
            const std::size_t at = errors.find(words);
            // A missing match passes npos on to end, so one test covers both absent words and an
            // unfinished line.
            const std::size_t end = at == errors.npos ? at : errors.find('\n', at);
            if (end == errors.npos) {
                return false;
            }
            // With words "id: " and text "id: ab\n", at is 0 and end 6, giving substr(4, 2), "ab".
            rest = errors.substr(at + words.size(), end - at - words.size());
            return true;
        },
        wait);
    return rest;
}

std::string HostFingerprint(CliParticipant& host) {
    // A timeout becomes an empty string, which IsFingerprintHex rejects by its length.
    return WaitForErrorLine(host, "parlix: this session's certificate fingerprint (SHA-256): ")
        .value_or("");
}

bool IsFingerprintHex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace parlix::testing
