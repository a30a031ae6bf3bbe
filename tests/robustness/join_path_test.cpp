// The join path at a session's size: a real `parlix-cli host --max-players N` and N-1 hand-written
// participants that join in waves (each creates its player and adds it to the root channel), served
// from this one thread. Once all are in, every participant's name table, built from its snapshot
// and the announcements it read, equals the host's; no id is given twice; each participant learnt
// of every player and every membership exactly once (in its snapshot or in an announcement); and
// one joiner more is refused as the session being full.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/application_identity.h"
#include "tests/cli/cli_participant.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

using parlix::testing::CliParticipant;
using parlix::testing::Json;

// Joiners brought in together: their joins interleave at the host (a snapshot sent while others
// of the wave create their players), and between waves everyone reads what has come.
constexpr std::size_t kWave = 25;
// Source addresses the joiners are spread over, as machines behind few routers would be.
constexpr unsigned kSources = 8;
constexpr auto kFrameWait = 10000ms;

// Room for this process's sockets, one a participant (the host makes room for its own).
::testing::AssertionResult DescriptorsFor(std::size_t participants) {
    const rlim_t wanted = static_cast<rlim_t>(participants + 256);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return ::testing::AssertionFailure() << "getrlimit failed";
    }
    if (limit.rlim_cur >= wanted) {
        return ::testing::AssertionSuccess();
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        return ::testing::AssertionFailure()
               << "the descriptor limit (" << limit.rlim_max << ") is below " << wanted;
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return ::testing::AssertionFailure() << "setrlimit failed";
    }
    return ::testing::AssertionSuccess();
}

struct Entry {
    DPID id = 0;
    std::string name;
    bool operator==(const Entry&) const = default;
};

std::string Show(const std::vector<Entry>& entries) {
    std::ostringstream out;
    for (const Entry& e : entries) {
        out << e.id << ":" << e.name << " ";
    }
    return out.str();
}

// One participant and the name table it builds from what it reads, with a count of how often it
// was told of each player and each membership.
class Joiner {
  public:
    Joiner(std::string name, std::size_t maxPlayers)
        : name_(std::move(name)), maxPlayers_(maxPlayers) {}

    WirePeer peer;
    DPID player = 0;

    const std::string& Name() const { return name_; }
    const std::vector<Entry>& Players() const { return players_; }
    const std::vector<Entry>& Groups() const { return groups_; }
    const std::vector<DPID>& Members(DPID group) { return members_[group]; }
    bool Heard(const std::string& marker) const { return markers_.count(marker) != 0; }
    const std::vector<std::string>& Faults() const { return faults_; }
    // How often its own player's creation was announced to it as its own.
    int OwnCreations() const { return ownCreations_; }

    // Reads until `done` holds for a frame (which is applied too) or the wait passes.
    template <typename Done>
    bool ReadUntil(Done done, std::chrono::milliseconds wait = kFrameWait) {
        for (auto deadline = Clock::now() + wait; Clock::now() < deadline;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto f = peer.Read(left);
            if (!f) {
                if (peer.IsClosed()) {
                    return false;
                }
                continue;
            }
            Apply(*f);
            if (done(*f)) {
                return true;
            }
        }
        return false;
    }

    // Whatever has arrived, without waiting (a heartbeat goes out when one is due).
    void CatchUp() {
        while (auto f = peer.Read(0ms)) {
            Apply(*f);
        }
    }

    std::optional<wire::Reply> AwaitReply(std::uint32_t request) {
        std::optional<wire::Reply> reply;
        ReadUntil([&](const Received& f) {
            if (auto* r = f.As<wire::Reply>(); r && r->requestId == request) {
                reply = *r;
                return true;
            }
            return false;
        });
        return reply;
    }

  private:
    void Fault(std::string what) { faults_.push_back(name_ + ": " + std::move(what)); }

    void AddPlayer(DPID id, std::string_view name) {
        if (++toldOfPlayer_[id] > 1) {
            Fault("told of player " + std::to_string(id) + " twice");
            return;
        }
        players_.push_back({id, std::string(name)});
    }

    void AddMember(DPID group, DPID id) {
        if (++toldOfMember_[{group, id}] > 1) {
            Fault("told of member " + std::to_string(id) + " of " + std::to_string(group) +
                  " twice");
            return;
        }
        members_[group].push_back(id);
    }

    void Apply(const Received& f) {
        if (auto* p = f.As<wire::SnapshotPlayer>()) {
            AddPlayer(p->id, p->name);
        } else if (auto* g = f.As<wire::SnapshotGroup>()) {
            groups_.push_back({g->id, std::string(g->name)});
        } else if (auto* m = f.As<wire::SnapshotMember>()) {
            AddMember(m->group, m->player);
        } else if (auto* end = f.As<wire::SnapshotEnd>()) {
            if (end->currentPlayers != players_.size()) {
                Fault("snapshot of " + std::to_string(players_.size()) + " players said " +
                      std::to_string(end->currentPlayers));
            }
        } else if (auto* c = f.As<wire::PlayerCreated>()) {
            AddPlayer(c->id, c->name);
            // Its own creation is marked as its own, and only that one.
            ownCreations_ += c->yours;
            if (c->yours != (c->name == name_)) {
                Fault("player " + std::to_string(c->id) +
                      " marked as its own: " + std::to_string(c->yours));
            }
            if (c->currentPlayers != players_.size()) {
                Fault("creation of player " + std::to_string(c->id) + " counted " +
                      std::to_string(c->currentPlayers) + " players, the table holds " +
                      std::to_string(players_.size()));
            }
        } else if (auto* a = f.As<wire::MemberAdded>()) {
            AddMember(a->group, a->player);
        } else if (auto* chat = f.As<wire::Chat>()) {
            markers_.insert(std::string(chat->text));
        } else if (auto* welcome = f.As<wire::Welcome>()) {
            if (welcome->maxPlayers != maxPlayers_) {
                Fault("welcomed to a session of " + std::to_string(welcome->maxPlayers));
            }
        } else if (f.Type() != wire::FrameType::Heartbeat && f.Type() != wire::FrameType::Reply) {
            // Nobody leaves, renames or opens channels here.
            Fault("unexpected " + Describe(f));
        }
    }

    std::string name_;
    std::size_t maxPlayers_;
    std::vector<Entry> players_;
    std::vector<Entry> groups_;
    std::map<DPID, std::vector<DPID>> members_;
    std::map<DPID, int> toldOfPlayer_;
    std::map<std::pair<DPID, DPID>, int> toldOfMember_;
    std::set<std::string> markers_;
    std::vector<std::string> faults_;
    int ownCreations_ = 0;
};

// At most the first few of a long list, for a failure message.
std::string FirstOf(const std::vector<std::string>& lines, std::size_t n = 10) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < n; ++i) {
        out += lines[i] + "\n";
    }
    if (lines.size() > n) {
        out += "... and " + std::to_string(lines.size() - n) + " more\n";
    }
    return out;
}

class JoinPath : public ::testing::TestWithParam<std::size_t> {
  protected:
    std::size_t MaxPlayers() const { return GetParam(); }

    void SetUp() override {
        ASSERT_TRUE(DescriptorsFor(MaxPlayers()));
        port_ = FreePort();
        // Every source's limits and pacing lifted: the joiners come from a few addresses at once.
        auto environment = WithoutSourcePacing(LoopbackSession(port_));
        const std::string plenty = std::to_string(MaxPlayers() + 8);
        environment["PARLIX_CONNECTIONS_PER_ADDRESS"] = plenty;
        environment["PARLIX_HANDSHAKE_LIMIT"] = plenty;
        environment["PARLIX_DISCOVERY_RATE"] = "0";
        host_ = std::make_unique<CliParticipant>(
            std::vector<std::string>{"host", "--max-players", std::to_string(MaxPlayers())},
            environment);
        auto joined = host_->WaitFor(parlix::testing::Event("joined"));
        ASSERT_TRUE(joined.has_value()) << host_->Process().ErrorOutput();
        hostPlayer_ = (*joined)["player"].get<DPID>();
        root_ = (*joined)["channel"].get<DPID>();
        auto answer = Discover(port_);
        ASSERT_TRUE(answer.has_value());
        instance_ = answer->answer.instance;
        fingerprint_ = answer->answer.fingerprint;
        EXPECT_EQ(answer->answer.maxPlayers, MaxPlayers());
    }

    // Brings in joiners [first, last): all connect, then all say Hello and read their snapshots,
    // then all ask for their players, then all enter the root channel.
    void JoinWave(std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            auto& j = *joiners_.emplace_back(
                std::make_unique<Joiner>("Joiner" + std::to_string(i), MaxPlayers()));
            j.peer.hostFingerprint = fingerprint_;
            ASSERT_TRUE(j.peer.Connect(port_, LoopbackSource(static_cast<unsigned>(i % kSources))))
                << j.Name() << " could not connect";
        }
        auto wave = std::span(joiners_).subspan(first, last - first);
        for (auto& j : wave) {
            ASSERT_TRUE(j->peer.Send(wire::Hello{wire::kVersion, kApp, instance_}));
        }
        for (auto& j : wave) {
            bool refused = false;
            ASSERT_TRUE(j->ReadUntil([&](const Received& f) {
                refused = f.Type() == wire::FrameType::Refuse;
                return refused || f.Type() == wire::FrameType::SnapshotEnd;
            })) << j->Name()
                << " got no snapshot";
            ASSERT_FALSE(refused) << j->Name() << " was refused";
        }
        for (auto& j : wave) {
            ASSERT_TRUE(
                j->peer.Send(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, j->Name()}));
        }
        for (auto& j : wave) {
            auto reply = j->AwaitReply(1);
            ASSERT_TRUE(reply && reply->result == DP_OK) << j->Name() << " got no player";
            j->player = reply->id;
        }
        for (auto& j : wave) {
            ASSERT_TRUE(j->peer.Send(
                wire::Request{2, wire::RequestOp::AddPlayerToGroup, root_, j->player, {}}));
        }
        for (auto& j : wave) {
            auto reply = j->AwaitReply(2);
            ASSERT_TRUE(reply && reply->result == DP_OK) << j->Name() << " stayed out of the root";
        }
    }

    // Everyone reads what has come (and sends its heartbeat when one is due), and so does the
    // host's output, so that no socket or pipe fills while the others join.
    void EveryoneCatchesUp() {
        for (auto& j : joiners_) {
            j->CatchUp();
            ASSERT_FALSE(j->peer.IsClosed()) << "the host closed " << j->Name() << "\n"
                                             << host_->Process().ErrorOutput();
        }
        host_->ReadFor(1ms);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<CliParticipant> host_;
    DPID hostPlayer_ = 0;
    DPID root_ = 0;
    GUID instance_{};
    session::Fingerprint fingerprint_{};
    std::vector<std::unique_ptr<Joiner>> joiners_;
};

TEST_P(JoinPath, EveryTableEqualsTheHostsAndNothingIsLostOrDoubled) {
    const std::size_t joiners = MaxPlayers() - 1;
    for (std::size_t first = 0; first < joiners; first += kWave) {
        JoinWave(first, std::min(joiners, first + kWave));
        ASSERT_FALSE(HasFatalFailure());
        EveryoneCatchesUp();
        ASSERT_FALSE(HasFatalFailure());
    }

    // The host's own view: every membership as its events told it, then its table.
    const DPID last = joiners_.back()->player;
    ASSERT_TRUE(host_->WaitFor(
        parlix::testing::Event("added_to_group", {{"player", last}, {"group", root_}}), 30s))
        << "the host never showed the last joiner in the root channel";
    ASSERT_TRUE(host_->Send("players"));
    ASSERT_TRUE(host_->Send("channels"));
    auto players = host_->WaitFor(parlix::testing::Event("players"));
    auto channels = host_->WaitFor(parlix::testing::Event("channels"));
    ASSERT_TRUE(players && channels);
    std::vector<Entry> hostPlayers, hostGroups;
    for (const Json& p : (*players)["players"]) {
        hostPlayers.push_back({p["player"].get<DPID>(), p["name"].get<std::string>()});
    }
    for (const Json& g : (*channels)["channels"]) {
        hostGroups.push_back({g["group"].get<DPID>(), g["name"].get<std::string>()});
    }
    std::vector<DPID> hostMembers;
    for (const Json& e : host_->Events()) {
        if (parlix::testing::Event("added_to_group", {{"group", root_}})(e)) {
            hostMembers.push_back(e["player"].get<DPID>());
        }
        EXPECT_FALSE(parlix::testing::Event("removed_from_group")(e) ||
                     parlix::testing::Event("player_destroyed")(e))
            << e.dump();
    }

    // The host holds the host's player and every joiner's, each once, and each in the root.
    ASSERT_EQ(hostPlayers.size(), MaxPlayers()) << Show(hostPlayers);
    std::set<DPID> ids{hostPlayer_, root_};
    for (const auto& j : joiners_) {
        EXPECT_TRUE(ids.insert(j->player).second) << "id " << j->player << " given twice";
    }
    EXPECT_EQ(ids.size(), MaxPlayers() + 1);
    std::vector<DPID> hostIds;
    for (const Entry& e : hostPlayers) {
        hostIds.push_back(e.id);
    }
    EXPECT_EQ(std::set<DPID>(hostIds.begin(), hostIds.end()).size(), hostIds.size());
    EXPECT_EQ(hostPlayers.front(), (Entry{hostPlayer_, kHostPlayerName}));
    EXPECT_EQ(std::set<DPID>(hostMembers.begin(), hostMembers.end()),
              std::set<DPID>(hostIds.begin(), hostIds.end()));
    EXPECT_EQ(hostGroups, (std::vector<Entry>{{root_, kRootChannelName}}));

    // The host's line to every player reaches each participant after every change before it.
    const std::string marker = "everyone-in";
    ASSERT_TRUE(host_->Send("all " + marker));
    std::vector<std::string> faults;
    for (auto& j : joiners_) {
        if (!j->ReadUntil([&](const Received&) { return j->Heard(marker); })) {
            faults.push_back(j->Name() + ": never heard the line to every player");
            continue;
        }
        if (j->Players() != hostPlayers) {
            faults.push_back(j->Name() + ": players " + Show(j->Players()));
        }
        if (j->Members(root_) != hostMembers) {
            faults.push_back(j->Name() + ": root members differ");
        }
        if (j->Groups() != hostGroups) {
            faults.push_back(j->Name() + ": groups " + Show(j->Groups()));
        }
        if (j->OwnCreations() != 1) {
            faults.push_back(j->Name() + ": its own creation announced " +
                             std::to_string(j->OwnCreations()) + " times");
        }
        faults.insert(faults.end(), j->Faults().begin(), j->Faults().end());
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults among " << joiners
                                << " participants:\n"
                                << FirstOf(faults);

    // The session is full: one joiner more is refused as such, and the search says so.
    WirePeer extra;
    extra.hostFingerprint = fingerprint_;
    ASSERT_TRUE(extra.Connect(port_, LoopbackSource(kSources)));
    EXPECT_EQ(extra.Join(instance_), JoinOutcome::Refused);
    EXPECT_EQ(extra.refuseReason, wire::RefuseReason::Full);
    auto answer = Discover(port_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->answer.available);
    EXPECT_EQ(answer->answer.currentPlayers, MaxPlayers());

    ASSERT_TRUE(host_->Send("quit"));
    EXPECT_EQ(host_->Process().Wait(20s), 0) << host_->Process().ErrorOutput();
}

// The smallest session (the host and one more) and one larger than the host program's in the
// default suite; a thousand in the long form.
std::vector<std::size_t> SessionSizes() {
    if (TestScale().longForm) {
        return {1000};
    }
    return {2, 250};
}

INSTANTIATE_TEST_SUITE_P(SessionOf, JoinPath, ::testing::ValuesIn(SessionSizes()),
                         [](const auto& info) { return std::to_string(info.param) + "Players"; });

}  // namespace
}  // namespace parlix::robust
