#include "session/diagnostic_log.h"

#include <poll.h>
#include <unistd.h>

#include <string>

namespace parlix::session {

bool ReportWithoutWaiting(std::string_view line) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        return false;
    }
    // One write, shorter than a pipe's atomic size, so that lines from elsewhere do not mix in.
    std::string text(line.substr(0, 4000));
    text += '\n';
    return write(STDERR_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace parlix::session
