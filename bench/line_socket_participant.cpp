/*
 * Drives one chat participant over a nonblocking TCP socket, speaking either IRC or bare lines.
 * Attach starts the connect and registers the socket; after that, OnEvents completes the connect,
 * reads input and flushes output. Input is cut into lines that either advance the join or go to
 * onLine_, while output collects in output_ until the socket takes it. Nearly every step can end
 * in Fail, which sets fd_ to -1, so callers test fd_ again before they go on.
 */
#include "bench/line_socket_participant.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/loopback_connect.h"

namespace bench {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The first word of an IRC line after its optional prefix, and what follows it.
std::string_view IrcCommand(std::string_view line, std::string_view& rest) {
    if (line.starts_with(':')) {
        const auto space = line.find(' ');
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        rest = {};
        return line;
    }
    rest = line.substr(space + 1);
    return line.substr(0, space);
}

}  // namespace

LineSocketParticipant::LineSocketParticipant(LineDialect dialect, std::uint16_t port,
                                             std::string nick, std::string channel)
    : dialect_(dialect), port_(port), nick_(std::move(nick)), channel_(std::move(channel)) {}

LineSocketParticipant::~LineSocketParticipant() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void LineSocketParticipant::Attach(EventLoop& loop) {
    loop_ = &loop;
    std::string error;
    fd_ = ConnectToLoopback(port_, error);
    if (fd_ < 0) {
        Fail(error);
        return;
    }
    loop.Add(fd_, EPOLLIN | EPOLLOUT, [this](std::uint32_t events) { OnEvents(events); });
    // Must match the EPOLLOUT just registered, since Flush calls Modify only when this flag
    // changes.
    wantWrite_ = true;
}

void LineSocketParticipant::Detach(EventLoop& loop) {
    if (fd_ < 0) {
        return;
    }
    if (dialect_ == LineDialect::Irc && connected_ && failure_.empty()) {
        const std::string quit = "QUIT :done\r\n";
        [[maybe_unused]] auto ignored = write(fd_, quit.data(), quit.size());
    }
    loop.Remove(fd_);
    close(fd_);
    // Makes a second Detach, and the destructor, leave the descriptor alone.
    fd_ = -1;
}

// Keeps the first reason only, so a later error caused by the same breakdown can't hide it. A
// non-empty failure_ also makes Answered() true.
void LineSocketParticipant::Fail(std::string reason) {
    if (failure_.empty()) {
        failure_ = nick_ + ": " + std::move(reason);
    }
    if (fd_ >= 0 && loop_ != nullptr) {
        loop_->Remove(fd_);
        close(fd_);
        fd_ = -1;
    }
}

void LineSocketParticipant::OnEvents(std::uint32_t events) {
    if (!connected_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        // A nonblocking connect reports its outcome here: writability alone doesn't tell success
        // from refusal.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Fail(std::string("connect: ") + std::strerror(error));
            return;
        }
        OnConnected();
    }
    // OnConnected may have failed the connection through Flush, hence the new test of fd_.
    if (fd_ >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        ReadAvailable();
    }
    if (fd_ >= 0 && (events & EPOLLOUT)) {
        Flush();
    }
}

void LineSocketParticipant::OnConnected() {
    connected_ = true;
    if (dialect_ == LineDialect::Irc) {
        Queue("NICK " + nick_ + "\r\nUSER " + nick_ + " 0 * :parlix bench\r\n");
    }
    Flush();
}

void LineSocketParticipant::ReadAvailable() {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            // Taken once per read, before any parsing, so all lines completed by this chunk share
            // one arrival time and handling earlier lines doesn't delay the later ones' stamps.
            const Nanos at = NowNanos();
            answered_ = true;
            input_.append(chunk, static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                std::string_view line(input_.data() + start, end - start);
                if (line.ends_with('\r')) {
                    line.remove_suffix(1);
                }
                HandleLine(line, at);
                if (fd_ < 0) {
                    return;
                }
            }
            // Drops the finished lines in one go and keeps an unfinished tail: after "ab\r\ncd",
            // start is 4 and "cd" waits for the next read.
            input_.erase(0, start);
            // One read per wake-up, so that every participant of a busy loop gets its turn.
            return;
        }
        if (got == 0) {
            Fail("connection closed by the server");
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(std::string("read: ") + std::strerror(errno));
        }
        return;
    }
}

void LineSocketParticipant::HandleLine(std::string_view line, Nanos at) {
    if (dialect_ == LineDialect::Irc) {
        HandleIrcLine(line, at);
        return;
    }
    if (!joined_) {
        joined_ = true;  // the floor's greeting: from now on this socket receives every line
        return;
    }
    if (onLine_) {
        onLine_(line, at);
    }
}

void LineSocketParticipant::HandleIrcLine(std::string_view line, Nanos at) {
    std::string_view rest;
    const std::string_view command = IrcCommand(line, rest);
    if (command == "PRIVMSG") {
        // The first " :" ends the target, so for "#bench :a :b" the text is "a :b".
        const auto text = rest.find(" :");
        if (text != std::string_view::npos && onLine_) {
            onLine_(rest.substr(text + 2), at);
        }
    } else if (command == "PING") {
        Queue("PONG " + std::string(rest) + "\r\n");
        Flush();
    } else if (command == "001") {
        // Joining waits for the welcome numeric, because a server accepts JOIN only from a
        // registered client.
        Queue("JOIN " + channel_ + "\r\n");
        Flush();
    } else if (command == "366") {
        joined_ = true;
    } else if (command == "ERROR" || (command.size() == 3 && command != "422" &&
                                      (command[0] == '4' || command[0] == '5'))) {
        // 422 only says that the server has no message of the day.
        Fail("server said: " + std::string(line));
    }
}

// True means the line was queued, not that it was delivered; Flush may leave part of it for a
// later EPOLLOUT.
bool LineSocketParticipant::Send(std::string_view text) {
    if (fd_ < 0 || !joined_) {
        return false;
    }
    if (dialect_ == LineDialect::Irc) {
        output_.append("PRIVMSG ").append(channel_).append(" :").append(text).append("\r\n");
    } else {
        output_.append(text).append("\n");
    }
    Flush();
    return true;
}

void LineSocketParticipant::Queue(std::string_view bytes) {
    output_.append(bytes);
}

void LineSocketParticipant::Flush() {
    while (fd_ >= 0 && connected_ && outputSent_ < output_.size()) {
        const ssize_t put =
            send(fd_, output_.data() + outputSent_, output_.size() - outputSent_, MSG_NOSIGNAL);
        if (put > 0) {
            outputSent_ += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        Fail(std::string("send: ") + std::strerror(errno));
        return;
    }
    if (fd_ < 0) {
        return;
    }
    if (outputSent_ == output_.size()) {
        output_.clear();
        outputSent_ = 0;
    }
    // EPOLLOUT stays on only while connecting or while bytes are left. If 60 of 100 bytes went
    // out, it remains set; once all are sent it is cleared, as a writable idle socket would
    // otherwise keep waking the loop.
    const bool want = outputSent_ < output_.size() || !connected_;
    if (want != wantWrite_) {
        loop_->Modify(fd_, EPOLLIN | (want ? EPOLLOUT : 0u));
        wantWrite_ = want;
    }
}

}  // namespace bench
