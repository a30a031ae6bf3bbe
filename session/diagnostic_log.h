// One-line reports for whoever runs a participant, written to standard error from the network
// thread. That thread must never wait on the report: when standard error is a pipe that nobody
// drains, the line is left out instead.
#pragma once

#include <string_view>

namespace parlix::session {

// Writes `line` and a line end to standard error if it can be done without waiting; whether
// it was written.
bool ReportWithoutWaiting(std::string_view line);

}  // namespace parlix::session
