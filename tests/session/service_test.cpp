// The service's typed face in one process over loopback, with no platform object between: a
// host and a joiner made from Settings values, what each hears as typed events and in which
// order, what a failure says (a code, words and the platform's result), the host's remedies,
// and what a search says of a found session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session/base/overloaded.h"
#include "session/service/service.h"
#include "tests/session/session_fixture.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;
using session::Error;
using session::ErrorCode;
using session::Event;
using session::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace event = session::event;

// An event as a line, so that a sequence of them reads (and fails) as text.
std::string Show(const Event& e) {
    using session::Overloaded;
    auto n = [](DPID id) { return std::to_string(id); };
    return std::visit(
        Overloaded{
            [&](const event::PlayerCreated& c) {
                return "player " + n(c.player) + " '" + c.name + "' flags " + n(c.flags) + " of " +
                       n(c.currentPlayers);
            },
            [&](const event::PlayerDestroyed& d) { return "gone " + n(d.player); },
            [&](const event::GroupCreated& c) {
                return "group " + n(c.group) + " '" + c.name + "'";
            },
            [&](const event::GroupDestroyed& d) { return "group gone " + n(d.group); },
            [&](const event::PlayerAdded& a) { return "in " + n(a.group) + " " + n(a.player); },
            [&](const event::PlayerRemoved& r) { return "out " + n(r.group) + " " + n(r.player); },
            [&](const event::PlayerRenamed& r) {
                return "name " + n(r.player) + " '" + r.name + "'";
            },
            [&](const event::GroupRenamed& r) {
                return "group name " + n(r.group) + " '" + r.name + "'";
            },
            [&](const event::Chat& c) {
                return "chat " + n(c.from) + " in " + n(c.group) + " at " + n(c.player) + " to " +
                       n(c.to) + ": " + c.text;
            },
            [](const event::SessionLost&) { return std::string("lost"); },
            [](const event::LinkLost&) { return std::string("link lost"); },
            [](const event::LinkResumed&) { return std::string("link resumed"); },
        },
        e);
}

std::string In(DPID group, DPID player) {
    return "in " + std::to_string(group) + " " + std::to_string(player);
}
std::string ChatLine(DPID from, DPID group, DPID player, DPID to, const std::string& text) {
    return "chat " + std::to_string(from) + " in " + std::to_string(group) + " at " +
           std::to_string(player) + " to " + std::to_string(to) + ": " + text;
}

// The next `n` events, waiting on the wake-up descriptor up to 5 s in all.
std::vector<std::string> Take(Service& s, std::size_t n) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (std::optional<Event> e = s.NextEvent()) {
            out.push_back(Show(*e));
            continue;
        }
        pollfd p{s.WakeupDescriptor(), POLLIN, 0};
        poll(&p, 1, 50);
    }
    return out;
}

std::vector<std::string> Drain(Service& s) {
    std::vector<std::string> out;
    while (std::optional<Event> e = s.NextEvent()) {
        out.push_back(Show(*e));
    }
    return out;
}

template <typename T>
ErrorCode CodeOf(const session::Result<T>& r) {
    EXPECT_FALSE(r) << "succeeded";
    return r ? ErrorCode::Failed : r.error().code;
}

// A host as the programs start one: the session, its root channel, its player in it.
struct Hosted {
    session::OpenSession open;
    DPID root = 0;
    DPID player = 0;
};

Hosted StartHost(Service& host, DWORD maxPlayers = kMaxPlayers) {
    Hosted h;
    auto open = host.Host(kApp, kSessionName, maxPlayers);
    EXPECT_TRUE(open) << open.error().words;
    if (!open) {
        return h;
    }
    h.open = *open;
    auto root = host.CreateGroup(kRootChannelName);
    auto player = host.CreatePlayer(kHostPlayerName);
    EXPECT_TRUE(root && player);
    h.root = root ? *root : 0;
    h.player = player ? *player : 0;
    EXPECT_TRUE(host.AddPlayerToGroup(h.root, h.player));
    return h;
}

// The first session a search finds.
std::optional<session::FoundSession> FindFirst(Service& s) {
    auto found = s.Search(kApp, 2000ms, [](const session::FoundSession&) { return false; });
    return found.empty() ? std::nullopt : std::optional(found.front());
}

class ServiceFace : public ::testing::Test {
  protected:
    session::Settings settings_ = OwnPortSettings();
};

TEST_F(ServiceFace, HostAndJoinerHearTheSessionAsTypedEventsInOrder) {
    Service host(settings_);
    Hosted h = StartHost(host);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(h.open.name, kSessionName);
    EXPECT_THAT(h.open.fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(Drain(host),
                ElementsAre("group " + std::to_string(h.root) + " 'Parlix'", In(h.root, h.player)));

    // What a search says of the session: where it was reached and whose certificate it has.
    Service joiner(settings_);
    std::optional<session::FoundSession> found = FindFirst(joiner);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->instance, h.open.instance);
    EXPECT_EQ(found->application, kApp);
    EXPECT_EQ(found->name, kSessionName);
    EXPECT_EQ(found->address, "127.0.0.1:" + std::to_string(settings_.port));
    EXPECT_EQ(found->fingerprint, h.open.fingerprint);
    EXPECT_TRUE(found->available);
    EXPECT_EQ(found->currentPlayers, 1u);
    EXPECT_EQ(found->maxPlayers, kMaxPlayers);
    auto again = joiner.Found(h.open.instance);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, found->address);

    auto joined = joiner.Join(*found);
    ASSERT_TRUE(joined) << joined.error().words;
    EXPECT_EQ(joined->instance, h.open.instance);
    EXPECT_EQ(joined->fingerprint, h.open.fingerprint);
    auto newbie = joiner.CreatePlayer("Newbie");
    ASSERT_TRUE(newbie);
    ASSERT_TRUE(joiner.AddPlayerToGroup(h.root, *newbie));
    EXPECT_TRUE(joiner.OwnsPlayer(*newbie));
    EXPECT_FALSE(joiner.OwnsPlayer(h.player));
    EXPECT_THAT(Take(joiner, 1), ElementsAre(In(h.root, *newbie)));
    EXPECT_THAT(Take(host, 2),
                ElementsAre("player " + std::to_string(*newbie) + " 'Newbie' flags 0 of 2",
                            In(h.root, *newbie)));

    // Each line once per addressed local player, with where it was said and to whom it went.
    ASSERT_TRUE(joiner.Send(*newbie, h.root, "hello host"));
    EXPECT_THAT(Take(host, 1), ElementsAre(ChatLine(*newbie, h.root, 0, h.player, "hello host")));
    ASSERT_TRUE(host.Send(h.player, DPID_ALLPLAYERS, "hello all"));
    ASSERT_TRUE(host.Send(h.player, *newbie, "just you"));
    ASSERT_TRUE(joiner.SetPlayerName(*newbie, "Nobody"));
    EXPECT_THAT(Take(joiner, 3), ElementsAre(ChatLine(h.player, 0, 0, *newbie, "hello all"),
                                             ChatLine(h.player, 0, *newbie, *newbie, "just you"),
                                             "name " + std::to_string(*newbie) + " 'Nobody'"));
    EXPECT_THAT(Take(host, 1), ElementsAre("name " + std::to_string(*newbie) + " 'Nobody'"));
    EXPECT_EQ(host.PlayerName(*newbie), "Nobody");
    EXPECT_EQ(host.PendingEvents(), 0u);

    // Kicked: the host sees the player leave its channel and go; the joiner loses its session,
    // after which requests fail as on a lost session and the lists still answer.
    ASSERT_TRUE(host.Kick(*newbie));
    EXPECT_THAT(Take(host, 2),
                ElementsAre("out " + std::to_string(h.root) + " " + std::to_string(*newbie),
                            "gone " + std::to_string(*newbie)));
    EXPECT_THAT(Take(joiner, 1), ElementsAre("lost"));
    for (const session::Status& s :
         {joiner.SessionState(), joiner.Send(*newbie, h.root, "still here?"),
          joiner.SetPlayerName(*newbie, "x")}) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, ErrorCode::SessionLost);
        EXPECT_EQ(s.error().result, DPERR_SESSIONLOST);
        EXPECT_FALSE(s.error().words.empty());
    }
    EXPECT_EQ(CodeOf(joiner.CreatePlayer("Again")), ErrorCode::SessionLost);
    EXPECT_FALSE(joiner.Groups().empty());
}

TEST_F(ServiceFace, AFailureSaysWhatItWasInACodeAndInWords) {
    Service idle(settings_);
    EXPECT_EQ(CodeOf(idle.CreatePlayer("Nobody")), ErrorCode::NotConnected);
    EXPECT_EQ(CodeOf(idle.Kick(1)), ErrorCode::NotConnected);
    EXPECT_EQ(idle.WakeupDescriptor(), -1);
    auto unknown = idle.Join(session::FoundSession{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::NoSession);
    EXPECT_EQ(unknown.error().words, "no search found that session");
    EXPECT_EQ(unknown.error().result, DPERR_NOSESSIONS);

    // The host's own player takes the one place: a joiner is refused at the door, with why.
    Service host(settings_);
    Hosted h = StartHost(host, 1);
    ASSERT_FALSE(HasFailure());
    Service joiner(settings_);
    std::optional<session::FoundSession> found = FindFirst(joiner);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->available);
    auto refused = joiner.Join(*found);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Refused);
    EXPECT_EQ(refused.error().words, "the session is full");
    EXPECT_EQ(refused.error().result, DPERR_CANTCREATEPLAYER);

    auto tooLong = host.CreatePlayer(std::string(260, 'n'));
    EXPECT_EQ(CodeOf(tooLong), ErrorCode::InvalidArgument);
    EXPECT_EQ(tooLong.error().result, DPERR_INVALIDPARAMS);
    EXPECT_EQ(CodeOf(host.Send(h.player, h.root, std::string(260, 'x'))),
              ErrorCode::InvalidArgument);
    EXPECT_EQ(CodeOf(host.Send(h.player + 1000, h.root, "who?")), ErrorCode::InvalidPlayer);
    EXPECT_EQ(CodeOf(host.GroupPlayers(h.root + 1000)), ErrorCode::InvalidGroup);
    EXPECT_EQ(CodeOf(host.Kick(h.player)), ErrorCode::AccessDenied) << "the host's own player";
    EXPECT_EQ(CodeOf(host.Kick(h.player + 1000)), ErrorCode::InvalidPlayer);
}

TEST_F(ServiceFace, AFullOutgoingQueueIsBusyAndTheSenderKeepsItsSession) {
    // A small cap and the host's usual pacing, so that a sender in a tight loop outruns the host.
    settings_.backlogLimit = 65536;
    settings_.chatRate = 50;
    Service host(settings_);
    Hosted h = StartHost(host);
    ASSERT_FALSE(HasFailure());
    Service joiner(settings_);
    std::optional<session::FoundSession> found = FindFirst(joiner);
    ASSERT_TRUE(found && joiner.Join(*found));
    auto player = joiner.CreatePlayer("Typist");
    ASSERT_TRUE(player && joiner.AddPlayerToGroup(h.root, *player));

    const std::string line(250, 'x');
    std::optional<Error> busy;
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 2'000'000 && !busy && std::chrono::steady_clock::now() < until; ++i) {
        if (session::Status sent = joiner.Send(*player, h.root, line); !sent) {
            busy = sent.error();
        }
    }
    ASSERT_TRUE(busy) << "a full outgoing queue refuses the line";
    EXPECT_EQ(busy->code, ErrorCode::Busy);
    EXPECT_EQ(busy->result, DPERR_GENERIC);
    EXPECT_THAT(busy->words, HasSubstr("full"));
    EXPECT_TRUE(joiner.SessionState());
}

TEST_F(ServiceFace, ABanShutsTheSourceOutAndAWiderOneNeedsIpv6) {
    Service host(settings_);
    Hosted h = StartHost(host);
    ASSERT_FALSE(HasFailure());
    Service joiner(settings_);
    std::optional<session::FoundSession> found = FindFirst(joiner);
    ASSERT_TRUE(found && joiner.Join(*found));
    auto player = joiner.CreatePlayer("Pest");
    ASSERT_TRUE(player && joiner.AddPlayerToGroup(h.root, *player));
    EXPECT_EQ(Take(host, 2).size(), 2u);
    EXPECT_THAT(Take(joiner, 1), ElementsAre(In(h.root, *player)));

    // A /48 means nothing for a player on IPv4: refused, and the player is left alone.
    auto wide = host.Ban(*player, session::BanWidth::Slash48);
    EXPECT_EQ(CodeOf(wide), ErrorCode::InvalidArgument);
    EXPECT_TRUE(joiner.SessionState());

    ASSERT_TRUE(host.Ban(*player));
    EXPECT_THAT(Take(joiner, 1), ElementsAre("lost"));
    Service again(settings_);
    std::optional<session::FoundSession> seen = FindFirst(again);
    ASSERT_TRUE(seen);
    auto refused = again.Join(*seen);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Refused);
    EXPECT_EQ(refused.error().words, "the host has banned this address");
}

}  // namespace
}  // namespace parlix::test
