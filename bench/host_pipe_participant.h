// The headless host's own player as a participant: the host process writes one JSON object per
// event to its standard output, and this reads them from the pipe in the event loop. It only
// listens (the workload's senders are joiners). One thread only.
#pragma once

#include <string>

#include "bench/participant.h"

namespace bench {

// What the host's "joined" event says of its session, for joiners that speak the wire protocol.
struct HostSession {
    std::string instance;     // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string fingerprint;  // of its certificate, 64 hex digits (empty: an unencrypted build)
};

class HostPipeParticipant final : public Participant {
  public:
    // Takes ownership of the read end of the host's standard output.
    explicit HostPipeParticipant(int fd);
    ~HostPipeParticipant() override;

    void Attach(EventLoop& loop) override;
    bool Joined() const override { return joined_; }
    // Filled in once Joined().
    const HostSession& Session() const { return session_; }
    const std::string& Failure() const override { return failure_; }
    bool Send(std::string_view) override { return false; }
    void Detach(EventLoop& loop) override;

  private:
    void ReadAvailable();
    void HandleEvent(std::string_view line, Nanos at);

    int fd_;
    EventLoop* loop_ = nullptr;
    bool joined_ = false;
    HostSession session_;
    std::string failure_;
    std::string input_;
};

}  // namespace bench
