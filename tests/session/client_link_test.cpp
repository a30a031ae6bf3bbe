// The participant's link coming back by itself, against a host that speaks the resuming protocol
// from a script (real TLS connections on loopback, the participant's real ClientLink): a cut
// link resumes with every line once and in order both ways and nothing seen by the program but
// LinkLost and LinkResumed; each way a session really ends says so in words.
#include <gtest/gtest.h>

#include <unistd.h>
#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/connection/connection.h"
#include "session/link/client_link.h"
#include "session/tls/tls_identity.h"
#include "session/view/event_queue.h"
#include "session/view/participant_view.h"
#include "session/wire/session_stream.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/netns.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;
using session::ClientLink;
using session::Connection;

constexpr GUID kApplication{0x5A11C0DE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr GUID kInstance{0x1D5E5510, 3, 4, {5, 6, 7, 8, 9, 10, 11, 12}};
constexpr DPID kHostPlayer = 1;
// The script names this player in the PlayerCreated it sends on a Hello, and Join waits until the
// view owns it, so both sides must use the same id.
constexpr DPID kOwnPlayer = 5;

// The host's end of the protocol for one participant, from a script: the join with a ticket,
// numbered frames kept for a resume, and what it does with a Resume (take it, refuse it, or
// leave it unanswered).
class ScriptedHost {
  public:
    // Refuse answers with the reason set by SetOnResume; Ignore leaves the connection open without
    // a word, so only the participant's own clock can end the wait.
    enum class OnResume { Take, Refuse, Ignore };

    // A window of 0 seconds means that no ticket is handed out, so the participant has nothing to
    // resume with. `at` must be an IPv4 address, as the acceptor is opened for v4. The listening
    // socket is opened here, so it belongs to whichever network namespace the calling thread is
    // in.
    ScriptedHost(asio::io_context& io, std::uint32_t windowSeconds,
                 asio::ip::address at = asio::ip::address_v4::loopback())
        : io_(io), acceptor_(io), window_(windowSeconds) {
        auto made = session::MakeHostIdentity("", "");
        identity_ = *made.identity;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({at, 0});
        acceptor_.listen();
        // Port 0 let the system choose, so the real port is known only after the bind. It is kept
        // as a value because StopListening closes the acceptor.
        endpoint_ = acceptor_.local_endpoint();
        secret_ = *session::NewResumeSecret();
        Accept();
    }
    ~ScriptedHost() {
        // The connections are shared and may outlive the host, but their handlers are the Peers
        // destroyed with it, so each one is detached before it is closed.
        for (auto& p : peers_) {
            if (p->connection) {
                p->connection->Detach();
                p->connection->Close("end");
            }
        }
    }

    asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }
    const session::Fingerprint& Fingerprint() const { return identity_.fingerprint; }
    void SetOnResume(OnResume what, wire::RefuseReason reason = wire::RefuseReason::ResumeRefused) {
        onResume_ = what;
        refuse_ = reason;
    }
    // The host moves: from now on it answers on a new port, and what reaches the old one is left
    // unanswered (as an address that went dark). Returns where it answers now.
    asio::ip::tcp::endpoint Move() {
        // The old acceptor goes on accepting. Having a value in moved_ is what makes Accept mark
        // its later arrivals as dark; connections accepted before the move are not marked.
        moved_.emplace(io_);
        moved_->open(asio::ip::tcp::v4());
        moved_->bind({asio::ip::address_v4::loopback(), 0});
        moved_->listen();
        Accept(*moved_, true);
        return moved_->local_endpoint();
    }
    // Nothing accepts on the port any more (a killed host's machine answers with a reset).
    void StopListening() {
        asio::error_code ignored;
        // The pending accept then completes with an error, which ends its chain. Connections
        // already accepted stay as they are.
        acceptor_.close(ignored);
    }
    // The link breaks: the host's end closes the participant's connection.
    void Cut() {
        if (live_ && live_->IsOpen()) {
            live_->Close("cut");
        }
        // With live_ empty, Send only stores its frames, so whatever is said from here on waits
        // for a resume. The Peer stays in peers_, and the counts and the secret are kept.
        live_.reset();
    }
    // A session frame to the participant: numbered, kept, sent when connected.
    void Send(const wire::Frame& frame) {
        auto bytes = wire::EncodeShared(frame);
        // Stored whether or not there is a connection. The position in sent_ is the frame's
        // number: after a join PlayerCreated is at 0, and the first Say lands at 1. Frames sent
        // straight through a Connection take no number.
        sent_.push_back(bytes);
        if (live_ && live_->IsOpen()) {
            live_->Send(bytes);
        }
    }
    void Say(const std::string& text) {
        texts_.push_back(text);
        Send(wire::Chat{kHostPlayer, 0, 0, texts_.back()});
    }
    bool Live() const { return live_ && live_->IsOpen(); }
    const std::vector<std::string>& Heard() const { return heard_; }
    unsigned Resumes() const { return resumes_; }

  private:
    // Ties a connection to the script. A closed one is not removed: Peers live until the host is
    // destroyed, so the handler pointer given to Start stays valid.
    struct Peer final : Connection::Handler {
        ScriptedHost* host;
        std::shared_ptr<Connection> connection;
        bool dark = false;  // came in at the address the host left
        bool OnFrame(Connection& c, const wire::Frame& f) override { return host->OnFrame(c, f); }
        void OnClosed(Connection&, const std::string&) override {}
    };

    void Accept() { Accept(acceptor_, false); }
    // Takes one connection at a time and arms itself again after each. The handler keeps a
    // reference to the acceptor, which therefore has to be a member and not a local.
    void Accept(asio::ip::tcp::acceptor& acceptor, bool moved) {
        acceptor.async_accept(
            [this, &acceptor, moved](const asio::error_code& ec, asio::ip::tcp::socket socket) {
                // Must come before any use of `this`: destroying the host cancels the accept, and
                // the handler may still run with that error after the host is gone.
                if (ec) {
                    return;
                }
                auto peer = std::make_unique<Peer>();
                peer->host = this;
                peer->dark = moved_.has_value() && !moved;
                peer->connection = std::make_shared<Connection>(
                    std::move(socket), 1u << 20,
                    session::Security{session::Security::End::Host, identity_.context, {}});
                peer->connection->Start(peer.get());
                // Moving the unique_ptr leaves the Peer at the same address, so the pointer
                // already given to Start holds.
                peers_.push_back(std::move(peer));
                Accept(acceptor, moved);
            });
    }

    Peer* Owner(Connection& c) {
        for (auto& p : peers_) {
            if (p->connection.get() == &c) {
                return p.get();
            }
        }
        return nullptr;
    }

    // Plays the host's side for each frame that comes in. A Hello gets the snapshot and perhaps a
    // ticket, a ChatSend is recorded and counted, a Resume is handled as onResume_ says, and other
    // frames are passed over.
    bool OnFrame(Connection& c, const wire::Frame& frame) {
        if (std::holds_alternative<wire::Hello>(frame)) {
            // Has to be set before the Send below, which would otherwise store PlayerCreated
            // without sending it.
            live_ = Owner(c)->connection;
            c.Send(wire::Welcome{kInstance, 8});
            c.Send(wire::SnapshotPlayer{kHostPlayer, DPPLAYER_SERVERPLAYER, "Admin"});
            c.Send(wire::SnapshotEnd{1});
            if (window_ > 0) {
                c.Send(wire::ResumeTicket{window_, secret_});
            }
            // The first numbered frame, and so the first that a resume can repeat; the snapshot
            // frames above go straight to the connection and stay out of sent_.
            Send(wire::PlayerCreated{kOwnPlayer, 2, true, 0, "Newbie"});
        } else if (const auto* chat = std::get_if<wire::ChatSend>(&frame)) {
            heard_.emplace_back(chat->text);
            // Goes back in Resumed, to tell the participant how many of its frames arrived and so
            // which ones to send again.
            ++received_;
        } else if (const auto* resume = std::get_if<wire::Resume>(&frame)) {
            // Checked before the dark test, so a refusing host would refuse at its old address
            // too.
            if (onResume_ == OnResume::Refuse) {
                c.Send(wire::Refuse{refuse_});
                return true;
            }
            if (onResume_ == OnResume::Ignore || Owner(c)->dark) {
                return true;
            }
            // Each resume replaces secret_, so a second resume passes only with the secret carried
            // by the first one's Resumed, not with the ticket's.
            EXPECT_EQ(resume->secret, secret_) << "the secret given last";
            EXPECT_LE(resume->received, sent_.size());
            secret_ = *session::NewResumeSecret();
            ++resumes_;
            live_ = Owner(c)->connection;
            // Goes out ahead of the repeated frames, with the host's receive count, the number of
            // frames sent so far and the next secret.
            c.Send(wire::Resumed{received_, sent_.size(), secret_});
            // `received` is a count, so it is also the index of the first missing frame. With
            // PlayerCreated, h1, h2 and h3 stored, a participant that received 2 gets h2 and h3;
            // one that received 3 gets h3 alone.
            for (std::size_t i = resume->received; i < sent_.size(); ++i) {
                c.Send(sent_[i]);
            }
        }
        return true;  // Acks and heartbeats
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ip::tcp::acceptor> moved_;
    asio::ip::tcp::endpoint endpoint_;
    session::HostIdentity identity_;
    std::uint32_t window_;
    wire::ResumeSecret secret_{};
    std::vector<std::unique_ptr<Peer>> peers_;
    std::shared_ptr<Connection> live_;
    // Never trimmed, even when Acks come in, so that an index keeps meaning the same frame for the
    // whole session.
    std::vector<wire::SharedBytes> sent_;
    std::vector<std::string> texts_;  // the views of the Chats sent point here
    std::uint64_t received_ = 0;
    std::vector<std::string> heard_;
    OnResume onResume_ = OnResume::Take;
    wire::RefuseReason refuse_ = wire::RefuseReason::ResumeRefused;
    unsigned resumes_ = 0;
};

class ClientLinkTest : public ::testing::Test {
  protected:
    void Start(std::uint32_t windowSeconds) {
        host_.reset();
        host_.emplace(io_, windowSeconds);
        Join();
    }
    // Joins the host made already.
    void Join() {
        // The old link goes first because it was built on a reference to the view, which is
        // replaced below.
        link_.reset();
        events_.clear();
        resumed_.reset();
        queue_ = std::make_unique<session::EventQueue>(1u << 20);
        view_ = std::make_unique<session::ParticipantView>(*queue_, false);
        link_ = std::make_shared<ClientLink>(io_, *view_, 1u << 20);
        std::optional<HRESULT> joined;
        link_->Join(host_->Endpoint(), wire::Hello{wire::kVersion, kApplication, kInstance},
                    host_->Fingerprint(), session::ClientContext(),
                    [&](HRESULT hr, const std::string&) { joined = hr; });
        // The reply to the join alone is not enough. Waiting for the player too means the first
        // numbered frame has arrived, so each test starts from the same point.
        ASSERT_TRUE(RunUntil([&] { return joined.has_value() && view_->OwnsPlayer(kOwnPlayer); }));
        ASSERT_EQ(*joined, DP_OK);
    }
    // Runs the network side (this thread) until `done`, bounded generously.
    bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            io_.run_one_for(20ms);
        }
        return true;
    }
    // Every event taken so far, as one line each.
    std::vector<std::string> Events() {
        // Drains the queue into events_, which keeps growing until the next Join, so polling
        // through Saw loses nothing for a later comparison of the whole list.
        while (auto d = queue_->Take()) {
            events_.push_back(std::visit(
                [this](const auto& e) -> std::string {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, session::event::Chat>) {
                        return "chat " + e.text;
                    } else if constexpr (std::is_same_v<E, session::event::LinkLost>) {
                        linkLostReason_ = e.reason;
                        return "link lost";
                    } else if constexpr (std::is_same_v<E, session::event::LinkResumed>) {
                        return "link resumed";
                    } else if constexpr (std::is_same_v<E, session::event::SessionLost>) {
                        return "session lost: " + e.reason;
                    } else {
                        // Kept as a line instead of being dropped, so an unexpected event breaks
                        // the tests that compare the full list.
                        return "other";
                    }
                },
                d->event));
            // Holds the latest resume only; a second one overwrites the figures of the first.
            if (auto* r = std::get_if<session::event::LinkResumed>(&d->event)) {
                resumed_ = *r;
            }
        }
        return events_;
    }
    // Compares whole lines. A lost session carries its reason in the line, so look for that with
    // LostReason instead.
    bool Saw(const std::string& line) {
        auto all = Events();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::string LostReason() {
        for (const std::string& e : Events()) {
            if (e.rfind("session lost: ", 0) == 0) {
                // 14 is the length of "session lost: ". The result is empty when no such event has
                // come.
                return e.substr(14);
            }
        }
        return {};
    }

    // Declared first so that it is destroyed last: the host and the link both hold references to
    // it. In the same way link_ comes after view_ and is destroyed before it.
    asio::io_context io_;
    std::unique_ptr<session::EventQueue> queue_;
    std::unique_ptr<session::ParticipantView> view_;
    std::optional<ScriptedHost> host_;
    std::shared_ptr<ClientLink> link_;
    std::vector<std::string> events_;
    std::string linkLostReason_;
    std::optional<session::event::LinkResumed> resumed_;
};

TEST_F(ClientLinkTest, CutMidChatComesBackWithEveryLineOnceInOrderBothWays) {
    Start(300);
    host_->Say("h1");
    link_->SendChat({kOwnPlayer, 0, "p1"});
    ASSERT_TRUE(RunUntil([&] { return Saw("chat h1") && host_->Heard().size() == 1; }));
    // Cut with frames on their way both ways, then said during the gap on both sides.
    host_->Say("h2");
    link_->SendChat({kOwnPlayer, 0, "p2"});
    // The network has not run since h2 and p2 were handed over, so either may be lost with the
    // connection. The test must hold whichever way that falls.
    host_->Cut();
    // There is no live connection now, so h3 is only stored and can reach the participant only by
    // being repeated.
    host_->Say("h3");
    // A resume counts as well as the loss, as the gap on loopback can be very short.
    ASSERT_TRUE(RunUntil([&] { return Saw("link lost") || host_->Resumes() > 0; }));
    link_->SendChat({kOwnPlayer, 0, "p3"});
    ASSERT_TRUE(RunUntil([&] { return Saw("link resumed") && host_->Heard().size() >= 3; }));
    host_->Say("h4");
    link_->SendChat({kOwnPlayer, 0, "p4"});
    ASSERT_TRUE(RunUntil([&] { return Saw("chat h4") && host_->Heard().size() >= 4; }));
    // The repeated lines stand between the two link events: the resume is reported once the missed
    // frames are in. Comparing the full lists also rules out duplicates.
    EXPECT_EQ(Events(), (std::vector<std::string>{"chat h1", "link lost", "chat h2", "chat h3",
                                                  "link resumed", "chat h4"}));
    EXPECT_EQ(host_->Heard(), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    ASSERT_TRUE(resumed_);
    EXPECT_GE(resumed_->framesReceivedAgain, 1u);  // h3 at least; h2 too when the cut beat it
    EXPECT_GE(resumed_->framesSentAgain, 1u);      // p3 at least
    EXPECT_FALSE(view_->IsLost());
    robust::Figure("resume_gap_loopback", static_cast<double>(resumed_->gapMs), "ms");

    // A second cut resumes with the secret the first resume gave (the host checks it).
    host_->Cut();
    host_->Say("h5");
    ASSERT_TRUE(RunUntil([&] { return Saw("chat h5") && host_->Resumes() == 2; }));
    EXPECT_FALSE(view_->IsLost());
}

TEST_F(ClientLinkTest, AHostThatMovedIsFoundAgainBySearching) {
    Start(300);
    int searches = 0;
    asio::ip::tcp::endpoint now;
    // Captures `now` by reference, so the address that Move returns below is the one a later
    // search reports.
    link_->SetSearchAgain([&](std::function<void(ClientLink::Endpoints)> found) {
        ++searches;
        found({now});
    });
    // The move comes before the cut, so that attempts to return to the old address land on
    // connections marked dark.
    now = host_->Move();
    host_->Cut();
    host_->Say("h1");
    // Two attempts meet the old address's silence, then the search finds the new one.
    ASSERT_TRUE(RunUntil([&] { return Saw("link resumed"); }, 60s));
    EXPECT_GE(searches, 1);
    EXPECT_EQ(Events(), (std::vector<std::string>{"link lost", "chat h1", "link resumed"}));
    EXPECT_FALSE(view_->IsLost());
}

TEST_F(ClientLinkTest, EachEndOfTheSessionSaysWhy) {
    struct Case {
        const char* what;
        std::uint32_t window;
        std::function<void(ScriptedHost&)> setUp;
        std::string words;
    } cases[] = {
        {"the resume refused", 300,
         [](ScriptedHost& h) { h.SetOnResume(ScriptedHost::OnResume::Refuse); },
         "the host no longer holds this participant's place"},
        {"kicked during the gap", 300,
         [](ScriptedHost& h) {
             h.SetOnResume(ScriptedHost::OnResume::Refuse, wire::RefuseReason::Kicked);
         },
         "the host removed this participant"},
        {"another session on the port", 300,
         [](ScriptedHost& h) {
             h.SetOnResume(ScriptedHost::OnResume::Refuse, wire::RefuseReason::NoSuchSession);
         },
         "the host is running another session"},
        {"the window runs out", 1,
         [](ScriptedHost& h) { h.SetOnResume(ScriptedHost::OnResume::Ignore); },
         "the link to the host was lost for 1 s"},
        {"no ticket", 0, [](ScriptedHost&) {}, "the host closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.window);
        // Applied after the join, so that only the answer to the Resume differs between cases.
        // Each case gets a new host and a new link from Start.
        c.setUp(*host_);
        host_->Cut();
        ASSERT_TRUE(RunUntil([&] { return view_->IsLost(); }));
        EXPECT_EQ(LostReason(), c.words);
    }
}

TEST_F(ClientLinkTest, RequestsWaitThroughTheGapAndFailWhenTheHostIsGone) {
    Start(300);
    std::optional<HRESULT> reply;
    host_->Cut();
    // No handler runs between the cut and this, so the participant cannot reconnect before the
    // port is closed.
    host_->StopListening();
    // The script never answers a Request, so a reply can only come from the link itself when it
    // gives up.
    link_->SendRequest(wire::Request{0, wire::RequestOp::CreateGroup, 0, 0, "g"},
                       [&](const wire::Reply& r) { reply = r.result; });
    // A killed host's machine refuses the connection: lost at once, with words.
    auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntil([&] { return view_->IsLost(); }));
    robust::Figure(
        "host_gone_found_after_cut",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cut).count(),
        "ms");
    // Checked without running the network again: the waiting request must have failed by the time
    // the view is lost.
    EXPECT_EQ(reply, DPERR_SESSIONLOST);
    EXPECT_NE(LostReason().find("the host is gone"), std::string::npos) << LostReason();
}

// Two namespaces of this test's own, host and participant, on one veth link.
class LinkNamespaces {
  public:
    LinkNamespaces() {
        // The process id keeps the names of test processes running at the same time apart.
        const std::string base = "pl-link-" + std::to_string(getpid()) + "-";
        host_ = base + "h";
        participant_ = base + "p";
        // The chain stops at the first command that fails and leaves ok_ false. The order matters:
        // the namespaces must exist before the link that joins them, and the link before its
        // addresses.
        ok_ = robust::Shell("ip netns add " + host_) &&
              robust::Shell("ip netns add " + participant_) &&
              robust::Shell("ip link add h1 netns " + host_ + " type veth peer name c1 netns " +
                            participant_) &&
              Ip(host_, "addr add 10.232.1.1/24 dev h1") && Ip(host_, "link set h1 up") &&
              Ip(host_, "link set lo up") && Ip(participant_, "link set lo up") &&
              // The address that replaces the first takes its place on the link.
              robust::Shell("ip netns exec " + participant_ +
                            " sysctl -qw net.ipv4.conf.c1.promote_secondaries=1") &&
              Ip(participant_, "addr add 10.232.1.2/24 dev c1") &&
              Ip(participant_, "link set c1 up");
    }
    ~LinkNamespaces() {
        // Run even when the set-up stopped halfway; a failure to delete is ignored. The veth pair
        // goes with its namespaces.
        robust::Shell("ip netns del " + host_);
        robust::Shell("ip netns del " + participant_);
    }
    bool Ok() const { return ok_; }
    bool Ip(const std::string& ns, const std::string& arguments) {
        return robust::Shell("ip -n " + ns + " " + arguments);
    }
    const std::string& Host() const { return host_; }
    const std::string& Participant() const { return participant_; }

  private:
    std::string host_, participant_;
    bool ok_ = false;
};

TEST_F(ClientLinkTest, TheParticipantsAddressMovingResumesAtOnce) {
    if (std::string why = robust::NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    LinkNamespaces ns;
    ASSERT_TRUE(ns.Ok());
    ASSERT_TRUE(robust::InsideNamespace(
        ns.Host(), [&] { host_.emplace(io_, 300, asio::ip::make_address("10.232.1.1")); }));
    // The join and every reconnection must run in here, since the link's new sockets take the
    // namespace of the thread that creates them.
    bool inside = robust::InsideNamespace(ns.Participant(), [&] {
        Join();
        host_->Say("h1");
        ASSERT_TRUE(RunUntil([&] { return Saw("chat h1"); }));
        // The new address first, then the old one goes: its connection's packets go nowhere.
        ASSERT_TRUE(ns.Ip(ns.Participant(), "addr add 10.232.1.3/24 dev c1"));
        ASSERT_TRUE(ns.Ip(ns.Participant(), "addr del 10.232.1.2/24 dev c1"));
        auto moved = std::chrono::steady_clock::now();
        // Sent towards the address that has just gone, so it arrives only because the host stored
        // it and repeats it on the resume.
        host_->Say("h2");
        ASSERT_TRUE(RunUntil([&] { return Saw("link resumed"); }));
        robust::Figure(
            "resume_after_address_moved",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - moved)
                .count(),
            "ms");
        // Nobody called Cut, so the reason shows that the link noticed the address going and did
        // not wait for the connection to fail.
        EXPECT_NE(linkLostReason_.find("10.232.1.2 went away"), std::string::npos)
            << linkLostReason_;
        link_->SendChat({kOwnPlayer, 0, "p1"});
        ASSERT_TRUE(RunUntil([&] { return host_->Heard().size() == 1; }));
        EXPECT_EQ(Events(),
                  (std::vector<std::string>{"chat h1", "link lost", "chat h2", "link resumed"}));
        EXPECT_FALSE(view_->IsLost());
        // Both are closed before `ns` deletes the namespaces at the end of the test; as fixture
        // members they would otherwise outlive it.
        link_.reset();
        host_.reset();
    });
    EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace parlix::test
