// A participant's link to a real host (the session service, in process) through a relay that can
// be cut: the link comes back with every line once and in order both ways and nobody sees a leave
// or a join; a link kept down past the host's window, and a host replaced on the same port, end
// the session with words.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/application_identity.h"
#include "session/service/take_part.h"
#include "tests/cli/wire_relay.h"
#include "tests/support/loopback_session.h"

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;
using session::Event;
using session::Participation;
using session::Service;
using session::Settings;
namespace event = session::event;

Settings HostSettings(std::uint16_t port, unsigned window) {
    Settings settings;
    settings.search = {session::SearchTarget{false, "127.0.0.1", 0, std::nullopt}};
    settings.port = port;
    settings.bind = "127.0.0.1";
    settings.connectionsPerAddress = 64;
    settings.connectionRate = 0;
    settings.resumeWindow = window;
    return settings;
}

// The participant searches the relay alone, and so joins (and comes back) through it.
Settings ThroughRelay(std::uint16_t hostPort, std::uint16_t relayPort) {
    Settings settings = HostSettings(hostPort, 0);
    settings.search = {session::SearchTarget{false, "127.0.0.1", relayPort, std::nullopt}};
    return settings;
}

const Participation* Entered(const session::StartResult& started) {
    if (const auto* failure = std::get_if<session::StartFailure>(&started)) {
        ADD_FAILURE() << "start-up stopped: " << failure->error.words;
        return nullptr;
    }
    return &std::get<Participation>(started);
}

// One participant's events, read as they come, bounded in time.
class Events {
  public:
    explicit Events(Service& service) : service_(service) {}
    // Reads until `done` holds for what was read (or 20 s pass).
    template <typename Done>
    bool ReadUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done(*this)) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            if (auto e = service_.NextEvent()) {
                seen_.push_back(std::move(*e));
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        return true;
    }
    template <typename E>
    std::vector<E> All() const {
        std::vector<E> out;
        for (const Event& e : seen_) {
            if (const E* x = std::get_if<E>(&e)) {
                out.push_back(*x);
            }
        }
        return out;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& c : All<event::Chat>()) {
            out.push_back(c.text);
        }
        return out;
    }
    bool HasLine(const std::string& text) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // The kinds of event (their index in Event) that are neither chat nor the link's, in order.
    std::vector<std::size_t> OtherKinds() const {
        std::vector<std::size_t> out;
        for (const Event& e : seen_) {
            if (!std::holds_alternative<event::Chat>(e) &&
                !std::holds_alternative<event::LinkLost>(e) &&
                !std::holds_alternative<event::LinkResumed>(e)) {
                out.push_back(e.index());
            }
        }
        return out;
    }
    // Everything that is neither a chat line nor what the link went through.
    std::size_t Others() const {
        return seen_.size() - All<event::Chat>().size() - All<event::LinkLost>().size() -
               All<event::LinkResumed>().size();
    }

  private:
    Service& service_;
    std::vector<Event> seen_;
};

class LinkResumeTest : public ::testing::Test {
  protected:
    void Start(unsigned window, std::size_t joinerBacklog = 1u << 20) {
        host_.emplace(HostSettings(hostPort_, window));
        const Participation* hosted = Entered(session::HostAndEnter(*host_, kHostPlayerName, 8));
        ASSERT_NE(hosted, nullptr);
        hostIn_ = *hosted;
        relay_ = std::make_unique<WireRelay>(hostPort_);
        ASSERT_NE(relay_->Port(), 0);
        Settings joining = ThroughRelay(hostPort_, relay_->Port());
        joining.backlogLimit = joinerBacklog;
        joiner_.emplace(joining);
        const auto found = session::FindJoinableSessions(
            *joiner_, 5s, [](const session::FoundSession&) { return false; });
        ASSERT_EQ(found.size(), 1u);
        const Participation* joined =
            Entered(session::JoinAndEnter(*joiner_, found.front(), kClientPlayerName));
        ASSERT_NE(joined, nullptr);
        joinerIn_ = *joined;
        hostEvents_.emplace(*host_);
        joinerEvents_.emplace(*joiner_);
        // Both have seen the joiner come in: what follows is the session's.
        ASSERT_TRUE(hostEvents_->ReadUntil(
            [](Events& e) { return e.All<event::PlayerAdded>().size() == 2; }));
        ASSERT_TRUE(joinerEvents_->ReadUntil(
            [](Events& e) { return !e.All<event::PlayerAdded>().empty(); }));
    }

    const std::uint16_t hostPort_ = test::FreePort();
    std::optional<Service> host_;
    std::optional<Service> joiner_;
    std::unique_ptr<WireRelay> relay_;
    Participation hostIn_, joinerIn_;
    std::optional<Events> hostEvents_, joinerEvents_;
};

TEST_F(LinkResumeTest, ACutMidChatComesBackWithEveryLineOnceInOrderAndNobodySeesALeave) {
    Start(300);
    const std::size_t hostSawBefore = hostEvents_->Others();
    const std::size_t joinerSawBefore = joinerEvents_->Others();
    std::vector<std::string> fromHost, fromJoiner;
    auto hostSays = [&](const std::string& text) {
        ASSERT_TRUE(host_->Send(hostIn_.player, hostIn_.channel, text)) << text;
        fromHost.push_back(text);
    };
    auto joinerSays = [&](const std::string& text) {
        ASSERT_TRUE(joiner_->Send(joinerIn_.player, joinerIn_.channel, text)) << text;
        fromJoiner.push_back(text);
    };
    for (int i = 0; i < 20; ++i) {
        hostSays("h" + std::to_string(i));
        joinerSays("j" + std::to_string(i));
    }
    relay_->Hold(true);  // first: the link stays down once cut
    relay_->Cut();       // with lines on their way both ways
    for (int i = 20; i < 30; ++i) {
        hostSays("h" + std::to_string(i));
    }
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::LinkLost>().empty(); }));
    for (int i = 20; i < 30; ++i) {
        joinerSays("j" + std::to_string(i));  // said during the gap: kept, delivered after it
    }
    relay_->Hold(false);
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::LinkResumed>().empty(); }));
    for (int i = 30; i < 40; ++i) {
        hostSays("h" + std::to_string(i));
        joinerSays("j" + std::to_string(i));
    }
    ASSERT_TRUE(joinerEvents_->ReadUntil([](Events& e) { return e.HasLine("h39"); }));
    ASSERT_TRUE(hostEvents_->ReadUntil([](Events& e) { return e.HasLine("j39"); }));
    EXPECT_EQ(joinerEvents_->Lines(), fromHost);
    EXPECT_EQ(hostEvents_->Lines(), fromJoiner);
    EXPECT_EQ(joinerEvents_->Others(), joinerSawBefore)
        << ::testing::PrintToString(joinerEvents_->OtherKinds());
    EXPECT_EQ(hostEvents_->Others(), hostSawBefore)
        << ::testing::PrintToString(hostEvents_->OtherKinds());
    EXPECT_TRUE(hostEvents_->All<event::LinkLost>().empty());
    const auto resumed = joinerEvents_->All<event::LinkResumed>();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_GE(resumed.front().framesSentAgain, 10u);      // j20..j29 at least
    EXPECT_GE(resumed.front().framesReceivedAgain, 10u);  // h20..h29 at least
    EXPECT_EQ(joiner_->Players().size(), 2u);
    EXPECT_TRUE(joiner_->SessionState());
}

TEST_F(LinkResumeTest, SendsDuringTheGapAreKeptUpToTheBoundAndDeliveredAfterIt) {
    Start(300, 16384);
    relay_->Hold(true);
    relay_->Cut();
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::LinkLost>().empty(); }));
    // Lines of 200 bytes: the bound (half of the 16 KiB limit, as for a full queue) takes a few
    // dozen, then Send says the queue is full.
    std::vector<std::string> kept;
    std::optional<session::Error> refused;
    for (int i = 0; i < 1000 && !refused; ++i) {
        std::string text = "gap " + std::to_string(i) + " " + std::string(190, 'x');
        if (auto sent = joiner_->Send(joinerIn_.player, joinerIn_.channel, text)) {
            kept.push_back(std::move(text));
        } else {
            refused = sent.error();
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, session::ErrorCode::Busy) << refused->words;
    EXPECT_GT(kept.size(), 10u);
    relay_->Hold(false);
    ASSERT_TRUE(hostEvents_->ReadUntil([&](Events& e) { return e.Lines().size() == kept.size(); }));
    EXPECT_EQ(hostEvents_->Lines(), kept);
    // Once back, Send takes lines again.
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::LinkResumed>().empty(); }));
    EXPECT_TRUE(joiner_->Send(joinerIn_.player, joinerIn_.channel, "after"));
    ASSERT_TRUE(hostEvents_->ReadUntil([](Events& e) { return e.HasLine("after"); }));
}

TEST_F(LinkResumeTest, ALinkDownPastTheWindowIsLostWithWordsAndTheOthersSeeItLeave) {
    Start(2);
    relay_->Hold(true);
    relay_->Cut();
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::SessionLost>().empty(); }));
    EXPECT_EQ(joinerEvents_->All<event::SessionLost>().front().reason,
              "the link to the host was lost for 2 s");
    ASSERT_TRUE(
        hostEvents_->ReadUntil([](Events& e) { return !e.All<event::PlayerDestroyed>().empty(); }));
    EXPECT_EQ(hostEvents_->All<event::PlayerDestroyed>().front().player, joinerIn_.player);
}

TEST_F(LinkResumeTest, AHostRestartedOnTheSamePortEndsTheSessionWithWords) {
    Start(300);
    relay_->Hold(true);
    relay_->Cut();
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::LinkLost>().empty(); }));
    hostEvents_.reset();
    host_.reset();
    host_.emplace(HostSettings(hostPort_, 300));
    ASSERT_NE(Entered(session::HostAndEnter(*host_, kHostPlayerName, 8)), nullptr);
    relay_->Hold(false);
    ASSERT_TRUE(
        joinerEvents_->ReadUntil([](Events& e) { return !e.All<event::SessionLost>().empty(); }));
    const std::string reason = joinerEvents_->All<event::SessionLost>().front().reason;
    EXPECT_EQ(reason.rfind("the host is running another session", 0), 0u) << reason;
    EXPECT_FALSE(joiner_->SessionState());
}

}  // namespace
}  // namespace parlix::testing
