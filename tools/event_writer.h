// Writes parlix-cli's events to an output stream: one JSON object a line, flushed as soon as it
// is written, so that a reader sees every event the moment it happens. Texts from the session are
// bytes from other participants; invalid UTF-8 is replaced (U+FFFD) rather than refused, so no
// input can stop the writer. One thread.
#pragma once

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlix::cli {

// Events keep their fields in the order they were added, "event" first.
using Event = nlohmann::ordered_json;

Event MakeEvent(const char* name);

// {"event":"error","message":...}: a command was malformed or refused.
Event ErrorEvent(std::string_view message);

class EventWriter {
  public:
    explicit EventWriter(std::FILE* out) : out_(out) {}

    // False once the stream can no longer be written (for example, the reader went away).
    bool Write(const Event& event);

  private:
    std::FILE* out_;
};

}  // namespace parlix::cli
