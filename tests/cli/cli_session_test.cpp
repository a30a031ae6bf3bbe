// parlix-cli end to end: a host and two joining participants on loopback, each a real process,
// checked from their JSON output alone.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_participant.h"
#include "tests/cli/loopback_namespace.h"

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the participant has seen the player go, and checks that it saw the player leave its
// channel first, as on any departure.
void ExpectDeparture(CliParticipant& participant, std::uint32_t player, std::uint32_t channel,
                     const std::string& who) {
    SCOPED_TRACE(who);
    const EventMatch destroyed = Event("player_destroyed", {{"player", player}});
    ASSERT_TRUE(participant.WaitFor(destroyed)) << "player " << player << " never went";
    const auto& events = participant.Events();
    const auto position = [&](const EventMatch& match) {
        return std::find_if(events.begin(), events.end(), match) - events.begin();
    };
    EXPECT_LT(position(Event("removed_from_group", {{"player", player}, {"group", channel}})),
              position(destroyed))
        << Json(events).dump();
}

// The host ended this participant's session: the event at once, then, when its input ends, the
// lost session's exit code and the reason on standard error.
void ExpectEndedByTheHost(CliParticipant& participant, const std::string& reason,
                          const std::string& who) {
    SCOPED_TRACE(who);
    EXPECT_TRUE(participant.WaitFor(Event("session_lost")));
    participant.Process().CloseInput();
    EXPECT_EQ(participant.Process().Wait(10s), 3);
    const std::string& errors = participant.Process().ErrorOutput();
    EXPECT_NE(errors.find("parlix: " + reason + "\n"), std::string::npos) << errors;
}

// Whether a running participant writes `text` on standard error within `wait`: the host's
// reports go out from a thread of their own, a moment after what caused them.
bool ErrorOutputShows(CliParticipant& participant, const std::string& text,
                      std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (participant.Process().ErrorOutput().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CliSession : public ::testing::Test {
  protected:
    // extra: settings of this participant's service on top of the session's.
    std::unique_ptr<CliParticipant> Start(const std::vector<std::string>& arguments,
                                          std::map<std::string, std::string> extra = {}) {
        extra.insert(environment_.begin(), environment_.end());
        return std::make_unique<CliParticipant>(arguments, extra, launcher_);
    }

    // Starts a participant and waits until it is in; returns its joined event through joined.
    std::unique_ptr<CliParticipant> StartIn(const std::vector<std::string>& arguments, Json& joined,
                                            std::map<std::string, std::string> extra = {}) {
        auto participant = Start(arguments, std::move(extra));
        const std::optional<Json> event = participant->WaitFor(Event("joined"));
        EXPECT_TRUE(event) << arguments.front()
                           << " did not get in; stderr: " << participant->Process().ErrorOutput();
        joined = event.value_or(Json::object());
        return participant;
    }

    const std::map<std::string, std::string> environment_ = LoopbackSession(FreePort());
    std::vector<std::string> launcher_;  // empty: on the machine's own loopback
};

// The host "Admin" and the joining players "Alice" and "Bob", all in the root channel.
class ThreeParticipants : public CliSession {
  protected:
    void SetUp() override {
        Json joined;
        host_ = StartIn({"host"}, joined);
        ASSERT_FALSE(HasFailure());
        hostId_ = joined["player"];
        root_ = joined["channel"];
        ASSERT_NE(root_, 0u);

        alice_ = StartIn({"join", "--name", "Alice"}, joined);
        ASSERT_FALSE(HasFailure());
        aliceId_ = joined["player"];
        ASSERT_EQ(joined["channel"], root_);
        ASSERT_TRUE(host_->WaitFor(Event("added_to_group", {{"player", aliceId_}})));

        bob_ = StartIn({"join", "--name", "Bob"}, joined);
        ASSERT_FALSE(HasFailure());
        bobId_ = joined["player"];
        ASSERT_TRUE(host_->WaitFor(Event("added_to_group", {{"player", bobId_}})));
        ASSERT_TRUE(alice_->WaitFor(Event("added_to_group", {{"player", bobId_}})));
    }

    std::vector<CliParticipant*> Everyone() { return {host_.get(), alice_.get(), bob_.get()}; }

    // Waits until every participant has seen the event.
    void ExpectEveryoneSees(const EventMatch& match, const std::string& what) {
        const char* names[] = {"host", "Alice", "Bob"};
        int index = 0;
        for (CliParticipant* participant : Everyone()) {
            EXPECT_TRUE(participant->WaitFor(match)) << names[index] << " never saw " << what;
            ++index;
        }
    }

    std::unique_ptr<CliParticipant> host_, alice_, bob_;
    std::uint32_t hostId_ = 0, aliceId_ = 0, bobId_ = 0, root_ = 0;
};

TEST_F(ThreeParticipants, ChatReachesTheOtherPlayersOfTheChannelOnly) {
    alice_->Send("say hello from Alice");
    const Json expected = {{"from", aliceId_},
                           {"from_name", "Alice"},
                           {"to_group", root_},
                           {"text", "hello from Alice"}};
    EXPECT_TRUE(host_->WaitFor(Event("chat", expected)));
    EXPECT_TRUE(bob_->WaitFor(Event("chat", expected)));
    // Bob's answer reaches Alice after her own line would have: she never got a copy.
    bob_->Send("say hello from Bob");
    EXPECT_TRUE(alice_->WaitFor(Event("chat", {{"from", bobId_}, {"text", "hello from Bob"}})));
    EXPECT_FALSE(alice_->Saw(Event("chat", {{"text", "hello from Alice"}})));
    // The longest line a participant may send arrives whole.
    const std::string longest(259, 'x');
    alice_->Send("say " + longest);
    EXPECT_TRUE(bob_->WaitFor(Event("chat", {{"from", aliceId_}, {"text", longest}})));

    // In another channel a line reaches that channel's players and not the root channel's.
    host_->Send("add Side");
    const auto created = host_->WaitFor(Event("group_created", {{"name", "Side"}}));
    ASSERT_TRUE(created);
    const std::uint32_t side = (*created)["group"];
    // Each joins by name, so each must know the channel first.
    ASSERT_TRUE(alice_->WaitFor(Event("group_created", {{"group", side}})));
    ASSERT_TRUE(bob_->WaitFor(Event("group_created", {{"group", side}})));
    alice_->Send("join Side");
    bob_->Send("join Side");
    ASSERT_TRUE(alice_->WaitFor(Event("added_to_group", {{"player", bobId_}, {"group", side}})));
    alice_->Send("say only for Side");
    EXPECT_TRUE(bob_->WaitFor(
        Event("chat", {{"from", aliceId_}, {"to_group", side}, {"text", "only for Side"}})));
    bob_->Send("join Parlix");
    bob_->Send("say back in the root channel");
    EXPECT_TRUE(host_->WaitFor(Event("chat", {{"text", "back in the root channel"}})));
    EXPECT_FALSE(host_->Saw(Event("chat", {{"text", "only for Side"}})));
    EXPECT_FALSE(alice_->Saw(Event("chat", {{"text", "only for Side"}})));
}

TEST_F(ThreeParticipants, ChannelChangesRenamesAndLinesToAllReachEveryParticipant) {
    host_->Send("add Side");
    const auto created = host_->WaitFor(Event("group_created", {{"name", "Side"}}));
    ASSERT_TRUE(created);
    const std::uint32_t side = (*created)["group"];
    ExpectEveryoneSees(Event("group_created", {{"group", side}, {"name", "Side"}}),
                       "the new channel");

    alice_->Send("join Side");
    ExpectEveryoneSees(Event("removed_from_group", {{"player", aliceId_}, {"group", root_}}),
                       "Alice leave the root channel");
    ExpectEveryoneSees(Event("added_to_group", {{"player", aliceId_}, {"group", side}}),
                       "Alice join Side");

    bob_->Send("name Robert");
    ExpectEveryoneSees(Event("renamed", {{"player", bobId_}, {"name", "Robert"}}), "Bob's rename");

    host_->Send("all to every player");
    const Json toAll = {
        {"from", hostId_}, {"from_name", "Admin"}, {"to_group", 0}, {"text", "to every player"}};
    EXPECT_TRUE(alice_->WaitFor(Event("chat", toAll)));  // in another channel than the host
    EXPECT_TRUE(bob_->WaitFor(Event("chat", toAll)));

    host_->Send("delete Side");
    ExpectEveryoneSees(Event("group_destroyed", {{"group", side}}), "Side's deletion");
    for (CliParticipant* participant : Everyone()) {
        // The member leaves before the channel goes.
        const auto& events = participant->Events();
        const auto removed = std::find_if(events.begin(), events.end(), [&](const Json& e) {
            return Event("removed_from_group", {{"player", aliceId_}, {"group", side}})(e);
        });
        const auto destroyed = std::find_if(events.begin(), events.end(), [&](const Json& e) {
            return Event("group_destroyed", {{"group", side}})(e);
        });
        EXPECT_LT(removed, destroyed);
    }
    EXPECT_FALSE(host_->Saw(Event("chat", {{"text", "to every player"}})));

    // Alice's channel is gone, so she is in none.
    alice_->Send("say anyone here?");
    EXPECT_TRUE(alice_->WaitFor(Event("error")));
    alice_->Send("channels");
    const auto channels = alice_->WaitFor(Event("channels"));
    ASSERT_TRUE(channels);
    EXPECT_EQ((*channels)["channels"],
              Json::parse(R"([{"group":)" + std::to_string(root_) + R"(,"name":"Parlix"}])"));
    bob_->Send("players");
    const auto players = bob_->WaitFor(Event("players"));
    ASSERT_TRUE(players);
    EXPECT_EQ((*players)["players"], Json::array({{{"player", hostId_}, {"name", "Admin"}},
                                                  {{"player", aliceId_}, {"name", "Alice"}},
                                                  {{"player", bobId_}, {"name", "Robert"}}}));
}

TEST_F(ThreeParticipants, KillingTheHostGivesSessionLostToBoth) {
    host_->Process().Signal(SIGKILL);
    for (CliParticipant* participant : {alice_.get(), bob_.get()}) {
        EXPECT_TRUE(participant->WaitFor(Event("session_lost")));
        // It goes on reading commands until its input ends, then reports the loss.
        participant->Send("players");
        EXPECT_TRUE(participant->WaitFor(Event("players"))) << "it stopped taking commands";
        participant->Process().CloseInput();
        EXPECT_EQ(participant->Process().Wait(5s), 3);
        EXPECT_NE(participant->Process().ErrorOutput().find("session was lost"), std::string::npos)
            << participant->Process().ErrorOutput();
    }
}

TEST_F(ThreeParticipants, AKickEndsThatParticipantsSessionAndItMayJoinAgain) {
    host_->Send("kick Bob");
    ExpectEndedByTheHost(*bob_, "the host removed this participant", "Bob");
    EXPECT_EQ(bob_->Process().ErrorOutput().find("banned"), std::string::npos);
    ExpectDeparture(*host_, bobId_, root_, "the host");
    ExpectDeparture(*alice_, bobId_, root_, "Alice");

    // A kick bars nothing: Bob gets in again, and Alice, from his address, is still in.
    Json joined;
    auto again = StartIn({"join", "--name", "Bob"}, joined);
    ASSERT_FALSE(HasFailure());
    const std::uint32_t newBob = joined["player"];
    EXPECT_NE(newBob, bobId_);
    ASSERT_TRUE(alice_->WaitFor(Event("added_to_group", {{"player", newBob}, {"group", root_}})));
    again->Send("say back again");
    const EventMatch line = Event("chat", {{"from", newBob}, {"text", "back again"}});
    EXPECT_TRUE(alice_->WaitFor(line));
    EXPECT_TRUE(host_->WaitFor(line));
    EXPECT_FALSE(alice_->Saw(Event("session_lost")));
}

// Every participant here connects from 127.0.0.1, one source, so Bob's ban ends Alice's session as
// well (TwoSources shows a ban that spares another source).
TEST_F(ThreeParticipants, ABanEndsEverySessionOfTheSourceAndRefusesItsNewJoins) {
    host_->Send("ban Bob");
    ExpectEndedByTheHost(*bob_, "the host banned this participant", "Bob");
    ExpectEndedByTheHost(*alice_, "the host banned this participant", "Alice");
    // The named player goes first, then the others of its source.
    ExpectDeparture(*host_, bobId_, root_, "the host");
    ExpectDeparture(*host_, aliceId_, root_, "the host");

    // The host closes a banned source's new connection at once, saying why: the join fails.
    auto again = Start({"join", "--name", "Bob"});
    EXPECT_EQ(again->Process().Wait(20s), 2);
    const std::string refusal = again->Process().ErrorOutput();
    EXPECT_NE(refusal.find("parlix-cli: cannot join the session at 127.0.0.1:"), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find(": the host has banned this address"), std::string::npos) << refusal;
    again->ReadFor(100ms);
    EXPECT_FALSE(again->Saw(Event("joined")));
    EXPECT_NE(host_->Process().ErrorOutput().find("connection from 127.0.0.1: banned"),
              std::string::npos)
        << host_->Process().ErrorOutput();

    // The host goes on, alone.
    host_->Send("players");
    const auto players = host_->WaitFor(Event("players"));
    ASSERT_TRUE(players);
    EXPECT_EQ((*players)["players"], Json::array({{{"player", hostId_}, {"name", "Admin"}}}));
}

struct BadCommand {
    const char* who;  // "host" or "Alice"
    std::string line;
    const char* reason;  // part of the error message
};

TEST_F(ThreeParticipants, MalformedAndRefusedCommandsGiveOneErrorAndTheProgramGoesOn) {
    const BadCommand cases[] = {
        {"Alice", "frobnicate", "unknown command"},
        {"Alice", "say", "needs a text"},
        {"Alice", "players everyone", "takes no argument"},
        {"Alice", "join Nowhere", "no channel"},
        {"Alice", "add Lobby", "only the host"},
        {"Alice", "delete Parlix", "only the host"},
        {"Alice", "all hello", "only the host"},
        {"Alice", "name " + std::string(260, 'n'), "longer than 259 bytes"},
        {"Alice", "say " + std::string(5000, 's'), "longer than 4096 bytes"},
        {"Alice", "say caf\xE9", "not UTF-8"},  // Latin-1, which the session would drop
        {"host", "delete Parlix", "root channel"},
        {"host", "delete Nowhere", "no channel"},
        {"host", "kick Nobody", "kick: no player \"Nobody\""},
        {"host", "ban Nobody", "ban: no player \"Nobody\""},
        {"host", "kick Admin", "the host's own player stays"},
        {"host", "ban Admin", "the host's own player stays"},
        {"host", "ban Nobody /48", "ban: no player \"Nobody\""},
        {"host", "ban Bob /48", "is connected over IPv4, which has no /48"},
        {"host", "ban /48", "needs a player name"},
        {"Alice", "kick Bob", "only the host can kick players"},
        {"Alice", "ban Bob", "only the host can ban players"},
        {"Alice", "kick", "needs a player name"},
    };
    for (const BadCommand& bad : cases) {
        SCOPED_TRACE(bad.line.substr(0, 40));
        CliParticipant& participant = std::string(bad.who) == "host" ? *host_ : *alice_;
        const std::size_t before = participant.Events().size();
        participant.Send(bad.line);
        participant.Send("players");
        ASSERT_TRUE(participant.WaitFor([&](const Json& event) {
            const auto index = static_cast<std::size_t>(&event - participant.Events().data());
            return index >= before && Event("players")(event);
        }));
        std::vector<Json> answers(participant.Events().begin() + static_cast<long>(before),
                                  participant.Events().end() - 1);
        ASSERT_EQ(answers.size(), 1u) << Json(answers).dump();
        EXPECT_EQ(answers[0]["event"], "error");
        EXPECT_NE(answers[0].value("message", "").find(bad.reason), std::string::npos)
            << answers[0].dump();
    }
    alice_->Send("quit");
    EXPECT_EQ(alice_->Process().Wait(5s), 0);
    EXPECT_TRUE(bob_->WaitFor(Event("player_destroyed", {{"player", aliceId_}})));
    // Nothing of it reached the session: the refused commands came before Alice's leave, so
    // anything they did would show by now.
    EXPECT_FALSE(bob_->Saw(Event("group_created")));
    EXPECT_FALSE(bob_->Saw(Event("renamed")));
    EXPECT_FALSE(bob_->Saw(Event("session_lost")));
    EXPECT_FALSE(bob_->Saw(Event("player_destroyed", {{"player", hostId_}})));
    EXPECT_FALSE(bob_->Saw(Event("player_destroyed", {{"player", bobId_}})));
    host_->Process().CloseInput();
    EXPECT_EQ(host_->Process().Wait(5s), 0);
}

TEST_F(CliSession, SessionsAndJoinTellWhetherASessionRuns) {
    auto sessions = Start({"sessions", "--timeout", "300"});
    EXPECT_EQ(sessions->Process().Wait(5s), 1);
    sessions->ReadFor(100ms);
    EXPECT_TRUE(sessions->Events().empty());
    auto join = Start({"join", "--timeout", "300"});
    EXPECT_EQ(join->Process().Wait(5s), 1);
    EXPECT_NE(join->Process().ErrorOutput().find("no session found"), std::string::npos)
        << join->Process().ErrorOutput();

    Json joined;
    auto host = StartIn({"host"}, joined);
    ASSERT_FALSE(HasFailure());
    sessions = Start({"sessions", "--timeout", "1000"});
    EXPECT_EQ(sessions->Process().Wait(5s), 0) << sessions->Process().ErrorOutput();
    sessions->ReadFor(100ms);
    ASSERT_EQ(sessions->Events().size(), 1u);
    const Json found = sessions->Events()[0];
    EXPECT_TRUE(
        Event("session", {{"session", "Parlix!"}, {"players", 1}, {"max_players", 200}})(found))
        << found.dump();
    // The session listed is the one a participant then joins.
    auto guest = StartIn({"join"}, joined);
    EXPECT_EQ(joined["instance"], found["instance"]);
    EXPECT_EQ(joined["name"], "Newbie");
}

// The host's --max-players is the size the session is found with, from the smallest session (the
// host and one more) to the most players a name table holds; anything else is a wrong command
// line, refused before any session opens.
TEST_F(CliSession, MaxPlayersSizesTheSessionWithinItsBounds) {
    for (const char* refused : {"1", "0", "65537", "4294967298", "-5", "many", ""}) {
        SCOPED_TRACE(std::string("--max-players \"") + refused + "\"");
        auto host = Start({"host", "--max-players", refused});
        const std::optional<int> code = host->Process().Wait(5s);
        ASSERT_TRUE(code.has_value()) << "a session opened";
        EXPECT_GT(*code, 5) << "not the code of a wrong command line";  // 0-5 are the program's
        EXPECT_NE(host->Process().ErrorOutput().find("--max-players"), std::string::npos)
            << host->Process().ErrorOutput();
        host->ReadFor(100ms);
        EXPECT_TRUE(host->Events().empty());
    }
    for (const int size : {2, 65536}) {
        SCOPED_TRACE(size);
        Json joined;
        auto host = StartIn({"host", "--max-players", std::to_string(size)}, joined);
        ASSERT_FALSE(HasFailure());
        auto sessions = Start({"sessions", "--timeout", "1000"});
        EXPECT_EQ(sessions->Process().Wait(5s), 0) << sessions->Process().ErrorOutput();
        sessions->ReadFor(100ms);
        ASSERT_EQ(sessions->Events().size(), 1u);
        EXPECT_TRUE(
            Event("session", {{"players", 1}, {"max_players", size}})(sessions->Events()[0]))
            << sessions->Events()[0].dump();
        host->Process().CloseInput();
        EXPECT_EQ(host->Process().Wait(5s), 0);
    }
}

// The soft descriptor limit of a running process, from /proc; 0 when it cannot be read.
unsigned long long OpenFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::stoull(line.substr(std::string("Max open files").size()));
        }
    }
    return 0;
}

// Every participant takes a descriptor at the host: one hosting more players than its soft limit
// allows raises it, as far as the hard limit lets it, and says so when that is not enough.
TEST_F(CliSession, AHostMakesRoomForItsPlayersWithinTheHardLimit) {
    struct Case {
        const char* limits;
        unsigned long long soft;  // at least, once the session is open
        bool warned;
    };
    for (const Case& c :
         {Case{"--nofile=256:8192", 4000, false}, Case{"--nofile=256:512", 512, true}}) {
        SCOPED_TRACE(c.limits);
        CliParticipant host({"host", "--max-players", "4000"}, environment_,
                            {"/usr/bin/prlimit", c.limits});
        ASSERT_TRUE(host.WaitFor(Event("joined"))) << host.Process().ErrorOutput();
        EXPECT_GE(OpenFilesLimit(host.Process().Pid()), c.soft);
        EXPECT_EQ(host.Process().ErrorOutput().find("the descriptor limit (ulimit -n) is 512") !=
                      std::string::npos,
                  c.warned)
            << host.Process().ErrorOutput();
        host.Process().CloseInput();
        EXPECT_EQ(host.Process().Wait(5s), 0);
    }
}

// A UDP socket on 127.0.0.1 that either says nothing or answers every datagram with bytes that
// are no session's answer (another program on the port).
class UdpStandIn {
  public:
    explicit UdpStandIn(bool answers) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        if (!answers) {
            return;
        }
        answering_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    continue;
                }
                char packet[1500];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                             &len) > 0) {
                    sendto(fd_, "hello?", 6, 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        });
    }
    ~UdpStandIn() {
        answering_ = {};
        close(fd_);
    }
    std::uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::jthread answering_;
};

TEST_F(CliSession, ASearchThatFindsNothingSaysOnceWhatEachAddressSaw) {
    UdpStandIn silent(false), other(true);
    ASSERT_NE(silent.Port(), 0);
    ASSERT_NE(other.Port(), 0);
    const std::string nobody = "127.0.0.1:" + environment_.at("PARLIX_PORT");
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    const std::string wrong = "127.0.0.1:" + std::to_string(other.Port());
    auto lister = Start({"sessions", "--timeout", "1000"},
                        {{"PARLIX_SEARCH", nobody + "," + quiet + "," + wrong}});
    EXPECT_EQ(lister->Process().Wait(10s), 1);
    const std::string said = lister->Process().ErrorOutput();
    const std::string block = "parlix: no session found within 1000 ms; searched:\n";
    ASSERT_NE(said.find(block), std::string::npos) << said;
    EXPECT_EQ(said.find(block), said.rfind(block)) << "said twice:\n" << said;
    for (const std::string& line : {nobody + ": ICMP port unreachable", quiet + ": no answer",
                                    wrong + ": answered, but not as a Parlix session"}) {
        EXPECT_NE(said.find("parlix:   " + line + "\n"), std::string::npos) << line << "\n" << said;
    }
}

TEST_F(CliSession, ASearchOfManyAddressesIsReportedWhole) {
    // More than one line of the log may hold (4000 bytes), as on a machine with many links.
    const std::string port = environment_.at("PARLIX_PORT");
    std::string search;
    std::vector<std::string> searched;
    for (int i = 1; i <= 120; ++i) {
        searched.push_back("127.0.1." + std::to_string(i) + ":" + port);
        search += (search.empty() ? "" : ",") + searched.back();
    }
    auto lister = Start({"sessions", "--timeout", "300"}, {{"PARLIX_SEARCH", search}});
    EXPECT_EQ(lister->Process().Wait(10s), 1);
    const std::string said = lister->Process().ErrorOutput();
    ASSERT_GT(said.size(), 4000u) << said;
    for (const std::string& address : searched) {
        // Each whole, with what it saw (the kernel paces its ICMP errors: some hear nothing).
        const std::string start = "parlix:   " + address + ": ";
        std::size_t at = said.find(start);
        ASSERT_NE(at, std::string::npos) << address << " left out:\n" << said;
        std::size_t end = said.find('\n', at);
        ASSERT_NE(end, std::string::npos) << address << "'s line is cut:\n" << said;
        std::string seen = said.substr(at + start.size(), end - at - start.size());
        EXPECT_TRUE(seen == "ICMP port unreachable" || seen == "no answer")
            << address << ": " << seen;
    }
}

TEST_F(CliSession, ARefusedJoinEndsWithItsOwnCode) {
    // A host that admits one connection from this address: the second joiner is refused.
    Json joined;
    auto host = StartIn({"host"}, joined, {{"PARLIX_CONNECTIONS_PER_ADDRESS", "1"}});
    ASSERT_FALSE(HasFailure());
    auto first = StartIn({"join"}, joined);
    ASSERT_FALSE(HasFailure());
    auto second = Start({"join", "--name", "Second"});
    EXPECT_EQ(second->Process().Wait(10s), 2);
    // In words, on standard error and in the error event.
    const std::string words = "refused at the host's per-address limit";
    EXPECT_NE(second->Process().ErrorOutput().find(words), std::string::npos)
        << second->Process().ErrorOutput();
    second->ReadFor(100ms);
    EXPECT_FALSE(second->Saw(Event("joined")));
    auto error = second->WaitFor(Event("error"), 100ms);
    ASSERT_TRUE(error);
    EXPECT_NE((*error)["message"].get<std::string>().find(words), std::string::npos) << *error;
    // The host says whom it turned away, and why.
    EXPECT_TRUE(ErrorOutputShows(
        *host, "refused a connection from 127.0.0.1: over PARLIX_CONNECTIONS_PER_ADDRESS"))
        << host->Process().ErrorOutput();
}

// A session in a network namespace of the test's own, where a participant may come from 127.0.0.1
// or from ::1: two sources. On the machine's loopback every participant comes from 127.0.0.1.
class TwoSources : public CliSession {
  protected:
    void SetUp() override {
        if (const std::string why = LoopbackNamespace::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        space_ = std::make_unique<LoopbackNamespace>();
        ASSERT_TRUE(space_->Ok()) << space_->Error();
        launcher_ = space_->Launcher();
    }

    // Inside, every address is the namespace's loopback: the host listens on IPv4 and IPv6.
    const std::map<std::string, std::string> everyAddress_{{"PARLIX_BIND", ""}};
    const std::map<std::string, std::string> fromIpv6_{{"PARLIX_SEARCH", "[::1]"}};
    std::unique_ptr<LoopbackNamespace> space_;
};

TEST_F(TwoSources, ABanLeavesTheOtherSourcesInTheSession) {
    Json joined;
    auto host = StartIn({"host"}, joined, everyAddress_);
    ASSERT_FALSE(HasFailure());
    const std::uint32_t root = joined["channel"];
    auto alice = StartIn({"join", "--name", "Alice"}, joined, fromIpv6_);
    ASSERT_FALSE(HasFailure());
    auto bob = StartIn({"join", "--name", "Bob"}, joined);
    ASSERT_FALSE(HasFailure());
    const std::uint32_t bobId = joined["player"];
    ASSERT_TRUE(alice->WaitFor(Event("added_to_group", {{"player", bobId}})));

    host->Send("ban Bob");
    ExpectEndedByTheHost(*bob, "the host banned this participant", "Bob");
    ExpectDeparture(*alice, bobId, root, "Alice");

    // 127.0.0.1 stays banned; ::1 never was.
    auto again = Start({"join", "--name", "Bob"});
    EXPECT_EQ(again->Process().Wait(20s), 2) << again->Process().ErrorOutput();
    auto dave = StartIn({"join", "--name", "Dave"}, joined, fromIpv6_);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(alice->WaitFor(Event("added_to_group", {{"player", joined["player"]}})));
    EXPECT_FALSE(alice->Saw(Event("session_lost")));
}

}  // namespace
}  // namespace parlix::testing
