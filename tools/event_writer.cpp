/*
 * Serialises an event and pushes it through to the stream, reporting a short write or failed flush
 * as false.
 */
#include "tools/event_writer.h"

#include <string>

namespace parlix::cli {

Event MakeEvent(const char* name) {
    Event event;
    event["event"] = name;
    return event;
}

bool EventWriter::Write(const Event& event) {
    // Indent -1 keeps the object on one line; dump escapes line breaks inside texts.
    std::string line = event.dump(-1, ' ', false, Event::error_handler_t::replace);
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) {
        return false;
    }
    return std::fflush(out_) == 0;
}

Event ErrorEvent(std::string_view message) {
    Event event = MakeEvent("error");
    event["message"] = std::string(message);
    return event;
}

}  // namespace parlix::cli
