// A participant that takes part through the session library, as parlix-cli does: its own service
// (the typed face), which finds the session, joins it, creates a player and enters the root
// channel. Join blocks and may run on any thread; after it, the object belongs to the event loop's
// thread, which sleeps on the service's wake-up descriptor.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bench/participant.h"
#include "session/service/service.h"

namespace bench {

class ParlixParticipant final : public Participant {
  public:
    explicit ParlixParticipant(std::string name);
    ~ParlixParticipant() override;

    // Starts a service with the environment's settings and joins the first session of the
    // application found within `searchTimeout`; false with Failure() set when any step fails.
    bool Join(std::chrono::milliseconds searchTimeout);
    // From the start of the search to the first session it reported.
    Nanos DiscoveryNanos() const { return discovery_; }

    void Attach(EventLoop& loop) override;
    bool Joined() const override { return joined_; }
    const std::string& Failure() const override { return failure_; }
    bool Send(std::string_view text) override;
    void Detach(EventLoop& loop) override;

  private:
    void Drain();
    bool Fail(const std::string& step, const std::string& why);
    bool Fail(const std::string& step, const parlix::session::Error& error);

    std::string name_;
    std::unique_ptr<parlix::session::Service> service_;
    DPID player_ = 0;
    DPID rootGroup_ = 0;
    int wakeup_ = -1;
    bool joined_ = false;
    Nanos discovery_ = 0;
    std::string failure_;
};

}  // namespace bench
