// What a parlix-cli process says on standard error, waited for: a test that needs a line the
// service writes there (a host's certificate fingerprint, a refusal it logged) waits for it,
// bounded, instead of reading once and racing the pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tests/cli/cli_participant.h"

namespace parlix::testing {

// True once the participant's standard error holds `words`, false when it does not within the
// wait.
bool WaitForErrorOutput(CliParticipant& participant, std::string_view words,
                        std::chrono::milliseconds wait = kEventWait);

// The rest of the first line of standard error that holds `words`, once that line is whole;
// empty when there is none within the wait.
std::optional<std::string> WaitForErrorLine(CliParticipant& participant, std::string_view words,
                                            std::chrono::milliseconds wait = kEventWait);

// The fingerprint a host wrote on standard error when its session opened ("parlix: this
// session's certificate fingerprint (SHA-256): HEX"); empty when it wrote none within the wait.
std::string HostFingerprint(CliParticipant& host);

// True for 64 lower-case hex digits.
bool IsFingerprintHex(std::string_view text);

}  // namespace parlix::testing
