// A participant that speaks lines over TCP: RFC 1459 IRC (register, join one channel, PRIVMSG)
// for the IRC server, or bare lines for the fan-out floor server. Nonblocking socket served by the
// generator's event loop. One thread only.
#pragma once

#include <cstdint>
#include <string>

#include "bench/participant.h"

namespace bench {

enum class LineDialect {
    Irc,    // NICK/USER, JOIN, PRIVMSG; joined at the end of the channel's names list
    Plain,  // the floor server: joined at its greeting line, then every line is chat
};

class LineSocketParticipant final : public Participant {
  public:
    LineSocketParticipant(LineDialect dialect, std::uint16_t port, std::string nick,
                          std::string channel);
    ~LineSocketParticipant() override;

    void Attach(EventLoop& loop) override;
    bool Joined() const override { return joined_; }
    // The server has answered (or the attempt failed). A completed TCP handshake alone does not
    // say that the server accepted the connection: a full accept queue holds it back silently.
    bool Answered() const override { return answered_ || !failure_.empty(); }
    const std::string& Failure() const override { return failure_; }
    bool Send(std::string_view text) override;
    void Detach(EventLoop& loop) override;

  private:
    void OnEvents(std::uint32_t events);
    void OnConnected();
    void ReadAvailable();
    void HandleLine(std::string_view line, Nanos at);
    void HandleIrcLine(std::string_view line, Nanos at);
    void Queue(std::string_view bytes);
    void Flush();
    void Fail(std::string reason);

    LineDialect dialect_;
    std::uint16_t port_;
    std::string nick_;
    std::string channel_;
    int fd_ = -1;
    EventLoop* loop_ = nullptr;
    bool connected_ = false;
    bool answered_ = false;
    bool joined_ = false;
    bool wantWrite_ = false;
    std::string failure_;
    std::string input_;
    std::string output_;
    std::size_t outputSent_ = 0;
};

}  // namespace bench
