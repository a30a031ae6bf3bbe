// The start-up that parlix-cli, the benchmark's participants and the test peer share: a host
// ends in its root channel, a joiner in the first channel the session lists, a search passes
// over a session that takes no joiners, and a failure names the step it stopped at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "core/application_identity.h"
#include "session/service/take_part.h"
#include "tests/support/loopback_session.h"

namespace parlix::session {
namespace {

using namespace std::chrono_literals;

// Host and joiners of a test get the same settings, so they meet on one port: the bind address and
// the only search target are both 127.0.0.1. The target itself carries port 0, which leaves
// settings.port as the one place where the number is given.
Settings OnLoopback(std::uint16_t port) {
    Settings settings;
    settings.search = {SearchTarget{false, "127.0.0.1", 0, std::nullopt}};
    settings.port = port;
    settings.bind = "127.0.0.1";
    // Every joiner of these tests comes from 127.0.0.1, several in a row.
    settings.connectionsPerAddress = 64;
    // With a rate of 0 new connections are not paced, so joiners that follow each other quickly
    // from one address are not turned away as too fast.
    settings.connectionRate = 0;
    return settings;
}

// A failed start is recorded with ADD_FAILURE because the fatal ASSERT macros return without a
// value, which a function with a result cannot do. The caller goes on with an empty Participation,
// so later checks may fail too; the message with the step number is the one to read first.
const Participation& Entered(const StartResult& started) {
    if (const auto* failure = std::get_if<StartFailure>(&started)) {
        ADD_FAILURE() << "start-up stopped at step " << static_cast<int>(failure->step) << ": "
                      << failure->error.words;
        static const Participation none;
        return none;
    }
    return std::get<Participation>(started);
}

// An error result counts as not holding the player: members is tested first, so the list behind it
// is reached only when there is one.
bool Holds(const Result<std::vector<Entry>>& members, DPID player) {
    return members && std::any_of(members->begin(), members->end(),
                                  [player](const Entry& e) { return e.id == player; });
}

class TakePartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Hosting happens here, not in the constructor, because a fatal failure in SetUp makes
        // GoogleTest skip the test body, which would otherwise run against a host that never
        // started.
        hosted_ = HostAndEnter(host_, kHostPlayerName, kMaxPlayers);
        ASSERT_TRUE(std::holds_alternative<Participation>(hosted_));
    }

    // A joiner's first step: the host's session, as a search finds it.
    FoundSession Find(Service& joiner) {
        const std::vector<FoundSession> found = FindJoinableSessions(joiner, 5s);
        EXPECT_EQ(found.size(), 1u);
        // front() needs an element, so a search that found nothing gives a default FoundSession
        // once the failure is recorded.
        return found.empty() ? FoundSession{} : found.front();
    }

    // Declared before host_, since members are initialized in order of declaration and host_ takes
    // its settings from this port.
    const std::uint16_t port_ = test::FreePort();
    Service host_{OnLoopback(port_)};
    StartResult hosted_;
};

TEST_F(TakePartTest, TheHostEntersItsRootChannelAndAJoinerTheFirstChannelListed) {
    const Participation& host = Entered(hosted_);
    EXPECT_EQ(host.session.name, kSessionName);
    const std::vector<Entry> groups = host_.Groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.front().name, kRootChannelName);
    EXPECT_EQ(host.channel, groups.front().id);
    EXPECT_TRUE(Holds(host_.GroupPlayers(host.channel), host.player));

    // A later channel is listed after the root: the joiner still enters the root.
    ASSERT_TRUE(host_.CreateGroup("Later"));
    Service joiner(OnLoopback(port_));
    const FoundSession session = Find(joiner);
    EXPECT_EQ(session.instance, host.session.instance);
    EXPECT_EQ(session.fingerprint, host.session.fingerprint);
    const Participation& joined = Entered(JoinAndEnter(joiner, session, kClientPlayerName));
    EXPECT_EQ(joined.session.instance, host.session.instance);
    EXPECT_EQ(joined.channel, host.channel);
    // Asked of the joiner's own service and not of host_, so both entries show what has reached
    // the joiner.
    const Result<std::vector<Entry>> members = joiner.GroupPlayers(joined.channel);
    EXPECT_TRUE(Holds(members, joined.player)) << "the joiner's replica shows its own entry";
    EXPECT_TRUE(Holds(members, host.player));
}

// The starts are kept as functions and run one by one in the loop, each under its own trace. Each
// case has a service of its own, so no start meets what an earlier one left behind.
TEST_F(TakePartTest, EachFailureNamesTheStepItStoppedAt) {
    const Participation& host = Entered(hosted_);
    struct Case {
        const char* what;
        std::function<StartResult()> start;
        StartStep step;
        ErrorCode code;
    };
    Service second(OnLoopback(port_));
    Service joiner(OnLoopback(port_));
    Service stranger(OnLoopback(port_));
    const Case cases[] = {
        {"a second host on the first one's port",
         [&] { return HostAndEnter(second, kHostPlayerName, kMaxPlayers); }, StartStep::Open,
         ErrorCode::Failed},
        {"a join of a session no search of this service found",
         [&] {
             FoundSession unknown;
             // The instance is the real one, so NoSession comes from this service never having
             // searched, not from a wrong identifier.
             unknown.instance = host.session.instance;
             return JoinAndEnter(stranger, unknown, kClientPlayerName);
         },
         StartStep::Open, ErrorCode::NoSession},
        {"a joiner that takes the host's own name",
         [&] { return JoinAndEnter(joiner, Find(joiner), kHostPlayerName); }, StartStep::Player,
         ErrorCode::AccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StartResult started = c.start();
        const auto* failure = std::get_if<StartFailure>(&started);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->step, c.step);
        EXPECT_EQ(failure->error.code, c.code) << failure->error.words;
    }
}

// No fixture here, because its host opens with kMaxPlayers and this one needs a limit of 1.
TEST(TakePart, ASearchPassesOverASessionThatTakesNoJoiners) {
    const std::uint16_t port = test::FreePort();
    Service host(OnLoopback(port));
    // Room for the host's own player alone.
    ASSERT_TRUE(std::holds_alternative<Participation>(HostAndEnter(host, kHostPlayerName, 1)));
    Service joiner(OnLoopback(port));
    EXPECT_TRUE(FindJoinableSessions(joiner, 1500ms).empty());
    // The plain search shows that the host does answer; without it, the empty list above would
    // also pass if nothing were listening.
    const std::vector<FoundSession> any = joiner.Search(kApplicationGuid, 1500ms);
    ASSERT_EQ(any.size(), 1u) << "the session answers, as one that is full";
    EXPECT_FALSE(any.front().available);
}

}  // namespace
}  // namespace parlix::session
