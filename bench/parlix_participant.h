// A participant that takes part through the session library, as the programs do: its own
// IDirectPlay4A object, which finds the session, joins it, creates a player and enters the root
// channel. Join blocks and may run on any thread; after it, the object belongs to the event loop's
// thread, which sleeps on the session's wake-up descriptor.
#pragma once

#include <string>
#include <vector>

#include "bench/participant.h"
#include "core/direct_play.h"

namespace bench {

class ParlixParticipant final : public Participant {
  public:
    explicit ParlixParticipant(std::string name);
    ~ParlixParticipant() override;

    // Creates the session object and joins the first session of the application found within
    // searchTimeoutMs; false with Failure() set when any step is refused.
    bool Join(DWORD searchTimeoutMs);
    // From the start of EnumSessions to the first session it reported.
    Nanos DiscoveryNanos() const { return discovery_; }

    void Attach(EventLoop& loop) override;
    bool Joined() const override { return joined_; }
    const std::string& Failure() const override { return failure_; }
    bool Send(std::string_view text) override;
    void Detach(EventLoop& loop) override;

  private:
    void Drain();
    bool Fail(std::string step, HRESULT hr);

    std::string name_;
    IDirectPlay4A* directPlay_ = nullptr;
    DPID player_ = 0;
    DPID rootGroup_ = 0;
    int wakeup_ = -1;
    bool joined_ = false;
    Nanos discovery_ = 0;
    std::string failure_;
    std::vector<char> buffer_;
    std::string outgoing_;
};

}  // namespace bench
