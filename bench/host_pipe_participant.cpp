/*
 * Turns the host's output stream into participant state and line callbacks. Attach registers the
 * pipe with the event loop, ReadAvailable collects bytes and cuts them at newlines, and
 * HandleEvent acts on each complete line. Attach has to come first, since ReadAvailable uses loop_
 * to unregister the pipe.
 */
#include "bench/host_pipe_participant.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace bench {

HostPipeParticipant::HostPipeParticipant(int fd) : fd_(fd) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HostPipeParticipant::~HostPipeParticipant() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void HostPipeParticipant::Attach(EventLoop& loop) {
    loop_ = &loop;
    loop.Add(fd_, EPOLLIN, [this](std::uint32_t) { ReadAvailable(); });
}

void HostPipeParticipant::Detach(EventLoop& loop) {
    if (fd_ >= 0) {
        loop.Remove(fd_);
    }
    loop_ = nullptr;
}

void HostPipeParticipant::ReadAvailable() {
    char chunk[64 * 1024];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        // An ended pipe stays readable, so it is taken out of the loop; otherwise it would wake it
        // again and again.
        failure_ =
            got == 0 ? "host: its output ended" : std::string("host: ") + std::strerror(errno);
        loop_->Remove(fd_);
        return;
    }
    // Taken before any parsing and shared by all lines completed by this chunk, so parsing time
    // does not add to their latency.
    const Nanos at = NowNanos();
    input_.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos; start = end + 1) {
        HandleEvent(std::string_view(input_).substr(start, end - start), at);
    }
    // Keeps the unfinished rest: after "a\nb\nc" only "c" stays for the next read.
    input_.erase(0, start);
}

void HostPipeParticipant::HandleEvent(std::string_view line, Nanos at) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and is
    // ignored.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("event")) {
        return;
    }
    const auto& kind = event["event"];
    if (kind == "joined") {
        joined_ = true;
        session_.instance = event.value("instance", "");
        session_.fingerprint = event.value("fingerprint", "");
    } else if (kind == "chat" && event.contains("text") && event["text"].is_string() && onLine_) {
        onLine_(event["text"].get_ref<const std::string&>(), at);
    } else if (kind == "session_lost") {
        failure_ = "host: the session was lost";
    }
}

}  // namespace bench
