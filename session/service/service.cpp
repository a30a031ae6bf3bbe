/*
 * Carries out one participant's part in a session, as its host or as a client. Each Service has a
 * State with one network thread; public calls post work to it and, for searches, opens and
 * requests, wait for the outcome. A search stores what it finds, Join reaches only sessions stored
 * that way, and Host or Join fills the queue, the view and either the host or the link. Reads then
 * come from the view and the queue, while changes go through State::Request and chat through Send.
 * After Leave a Service opens no other session.
 */
#include "session/service/service.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "session/base/diagnostic_log.h"
#include "session/discovery/session_searcher.h"
#include "session/host/host_server.h"
#include "session/link/client_link.h"
#include "session/service/service_errors.h"
#include "session/text/name_rules.h"
#include "session/tls/tls_identity.h"
#include "session/view/event_queue.h"
#include "session/view/participant_view.h"
#include "session/wire/wire.h"

namespace parlix::session {
namespace {

// A backstop only: a link that goes silent closes first and fails its requests at once. Giving
// up on a request the host may still carry out would leave the change half-done.
constexpr auto kRequestTimeout = kSilentPeerFoundWithin + kHeartbeatInterval;
constexpr std::chrono::milliseconds kReleaseFlushTimeout{1000};

// A found session's instance GUID, as bytes, for ordering.
using InstanceKey = std::array<std::uint8_t, sizeof(GUID)>;

// The GUID's bytes serve as the map key, because std::map needs an ordering; which GUID sorts
// first has no meaning.
InstanceKey Key(const GUID& g) {
    InstanceKey key{};
    std::memcpy(key.data(), &g, sizeof(GUID));
    return key;
}

// The fixed bits mark a version 4 GUID: a random 0xABCD for Data3 becomes 0x0BCD and then 0x4BCD,
// and the top two bits of Data4[0] become 10, so 0xFF turns into 0xBF.
GUID RandomGuid() {
    std::random_device rd;
    GUID g;
    g.Data1 = rd();
    g.Data2 = static_cast<std::uint16_t>(rd());
    g.Data3 = static_cast<std::uint16_t>((rd() & 0x0FFF) | 0x4000);
    for (auto& b : g.Data4) {
        b = static_cast<std::uint8_t>(rd());
    }
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// Runs `f` on the network thread and waits for its result; an exception in `f` is rethrown to the
// caller. It must not be called from the network thread, which would then wait for itself, nor
// after the io_context has stopped, when the task would not run.
template <typename F>
auto OnNetwork(asio::io_context& io, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

std::string Address(const asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

FoundSession Describe(const DiscoveredSession& d) {
    return {.instance = d.answer.instance,
            .application = d.answer.application,
            .name = d.name,
            .maxPlayers = d.answer.maxPlayers,
            .currentPlayers = d.answer.currentPlayers,
            .available = d.answer.available,
            .address = Address(d.endpoint),
            .fingerprint = FingerprintHex(d.answer.fingerprint)};
}

std::vector<Entry> Entries(std::vector<NameEntry> names) {
    std::vector<Entry> out;
    out.reserve(names.size());
    for (NameEntry& n : names) {
        out.push_back({n.id, std::move(n.name)});
    }
    return out;
}

// How long a search for a session whose link dropped listens, and how often it looks at what
// came in (the searcher hands its finds to a waiting thread; this one is the network's).
constexpr std::chrono::milliseconds kSearchAgainFor{2000};
constexpr std::chrono::milliseconds kSearchAgainPoll{50};

// On the network thread: searches for `instance` of `application` with `fingerprint`, and hands
// every address it answered from to `done` once the search has listened long enough.
void SearchAgain(asio::io_context& io, const Settings& settings, const GUID& application,
                 const GUID& instance, const Fingerprint& fingerprint,
                 std::function<void(ClientLink::Endpoints)> done) {
    auto searcher =
        std::make_shared<SessionSearcher>(io, application, settings.search, settings.port);
    searcher->Start();
    struct Poll {
        std::shared_ptr<SessionSearcher> searcher;
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point until;
        ClientLink::Endpoints found;
    };
    auto poll = std::make_shared<Poll>(Poll{
        searcher, asio::steady_timer(io), std::chrono::steady_clock::now() + kSearchAgainFor, {}});
    // The pending wait owns the next step (and nothing else does): a service stopped mid-search
    // frees it with its handlers.
    auto step = std::make_shared<std::function<void()>>();
    *step = [poll, self = std::weak_ptr<std::function<void()>>(step), instance, fingerprint,
             done = std::move(done)] {
        // Next gets the present time as its deadline, so that the loop takes only what has already
        // come in and does not hold up the network thread.
        auto now = std::chrono::steady_clock::now();
        while (auto d = poll->searcher->Next(now)) {
            // Instance and fingerprint must both match, so a host that answers with the same
            // instance but another certificate is passed over.
            if (d->answer.instance == instance && d->answer.fingerprint == fingerprint) {
                poll->found.push_back(d->endpoint);
            }
        }
        // The search ends at the first look that has a match, or after two seconds with an empty
        // list, so `done` must cope with no address.
        if (now >= poll->until || !poll->found.empty()) {
            poll->searcher->Stop();
            done(std::move(poll->found));
            return;
        }
        // The step holds only a weak pointer to itself, as a strong one would be a cycle that is
        // never freed. The lock works because SearchAgain's own pointer holds the step during its
        // first run, and the wait that called it during later ones.
        if (auto next = self.lock()) {
            poll->timer.expires_after(kSearchAgainPoll);
            poll->timer.async_wait([next](const asio::error_code& ec) {
                if (!ec) {
                    (*next)();
                }
            });
        }
    };
    (*step)();
}

}  // namespace

// role, left, the settings and `found` have no lock and belong to the calling thread, so searches,
// opens and Leave must not overlap with other calls. The atomics carry the numbers that the
// network thread shares with it.
struct Service::State {
    enum class Role { None, Host, Client };

    // io and work are declared before thread, so they exist when it starts, and the work guard
    // keeps run() from returning while there is nothing to do. The members after thread are not
    // made yet at that moment, but no handler has been posted that could read them.
    explicit State(Settings s)
        : work(asio::make_work_guard(io)), thread([this] { io.run(); }), settings(std::move(s)) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    Role role = Role::None;
    bool left = false;
    bool linkEvents = true;  // LinkLost and LinkResumed reach the queue
    Settings settings;       // for the next search or open
    Settings opened;         // the open session's
    // The host and the link get the view, and the host also the queue, by reference, so these two
    // are declared first and destroyed last.
    std::unique_ptr<EventQueue> queue;
    std::unique_ptr<ParticipantView> view;
    std::unique_ptr<HostServer> host;
    std::shared_ptr<ClientLink> link;
    // Searches add to this and do not empty it, so a session from an earlier search can still be
    // joined; a newer answer replaces the older one for the same instance.
    std::map<InstanceKey, DiscoveredSession> found;
    // The client connection's unsent bytes, published by the network thread.
    std::shared_ptr<std::atomic<std::size_t>> linkBacklog =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The client link's outages (odd while it is coming back), published by the network thread.
    std::shared_ptr<std::atomic<unsigned>> linkOutages = std::make_shared<std::atomic<unsigned>>(0);
    // Chat bytes handed to the network thread, not yet sent on.
    std::atomic<std::size_t> outgoing{0};

    // Hands a request to the host (our own or over the link) and waits, bounded, for its reply.
    Result<DPID> Request(const Status& state, wire::RequestOp op, DPID group, DPID player,
                         std::string text);
    Status Expel(DPID player, bool ban, HostServer::BanWidth width);
};

Service::Service(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {
    // The log's writer starts here, not on the network thread's first report.
    DiagnosticLog::Standard();
}

// The order matters: Leave needs the network thread to answer, so it comes before the stop. stop()
// then makes run() return even with handlers waiting, and after the join no handler can still use
// the State when it is freed.
Service::~Service() {
    Leave();
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
    // What the network thread reported is out before the object is gone.
    FlushReports();
}

void Service::UseSettings(Settings settings) {
    state_->settings = std::move(settings);
}

void Service::ReportLinkEvents(bool report) {
    state_->linkEvents = report;
}

// With no `timedOut` callback this form ends at its first deadline, and an empty `found` counts as
// wanting more.
std::vector<FoundSession> Service::Search(const GUID& application,
                                          std::chrono::milliseconds timeout,
                                          const FoundCallback& found) {
    SearchCalls calls;
    calls.found = [&found](const FoundSession& session, std::chrono::milliseconds&) {
        return !found || found(session);
    };
    return Search(application, timeout, calls);
}

// Waits on the calling thread while the searcher works on the network thread. The callbacks may
// change `timeout`, but that does not move the current deadline: with a wait of 5000 ms, a
// callback that writes 1000 when a session is found still lets the five seconds run out, and only
// a further round lasts 1000 ms.
std::vector<FoundSession> Service::Search(const GUID& application,
                                          std::chrono::milliseconds timeout,
                                          const SearchCalls& calls) {
    State& s = *state_;
    auto searcher =
        std::make_shared<SessionSearcher>(s.io, application, s.settings.search, s.settings.port);
    asio::post(s.io, [searcher] { searcher->Start(); });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<FoundSession> sessions;
    while (true) {
        auto found = searcher->Next(deadline);
        if (!found) {
            if (!calls.timedOut || !calls.timedOut(timeout)) {
                break;
            }
            deadline = std::chrono::steady_clock::now() + timeout;
            continue;
        }
        // This comes before the store, so a session that is skipped here is neither returned nor
        // remembered for Join.
        if (calls.availableOnly && !found->answer.available) {
            continue;
        }
        auto& stored = s.found[Key(found->answer.instance)];
        stored = std::move(*found);
        sessions.push_back(Describe(stored));
        if (calls.found && !calls.found(sessions.back(), timeout)) {
            break;
        }
    }
    OnNetwork(s.io, [&searcher] {
        searcher->Stop();
        return 0;
    });
    for (const std::string& line : searcher->Mismatches()) {
        ReportWithoutWaiting("parlix: " + line);
    }
    if (sessions.empty()) {
        // Once, what was searched and what each place said: the one clue a user has when a
        // firewall, a port or a name is wrong.
        std::string text =
            "parlix: no session found within " + std::to_string(timeout.count()) + " ms; searched:";
        for (const std::string& line : searcher->Report()) {
            text += "\nparlix:   " + line;
        }
        ReportWithoutWaiting(text);
    }
    FlushReports();
    return sessions;
}

std::optional<FoundSession> Service::Found(const GUID& instance) const {
    auto it = state_->found.find(Key(instance));
    if (it == state_->found.end()) {
        return std::nullopt;
    }
    return Describe(it->second);
}

// Builds everything in local variables and moves it into State only after the host has started, so
// a failure leaves role at None and Host or Join can be tried again. Moving the unique_ptrs leaves
// the queue and view at the same addresses, which the host refers to.
Result<OpenSession> Service::Host(const GUID& application, std::string sessionName,
                                  DWORD maxPlayers) {
    State& s = *state_;
    if (s.role != State::Role::None || s.left) {
        return ErrorFor(DPERR_ALREADYINITIALIZED);
    }
    if (sessionName.size() > wire::kMaxText) {
        return ErrorFor(DPERR_INVALIDPARAMS, "the session's name is too long");
    }
    HostAuthority::Config config;
    config.application = application;
    config.instance = RandomGuid();
    config.maxPlayers = maxPlayers;
    config.name = std::move(sessionName);
    s.opened = s.settings;
    auto queue = std::make_unique<EventQueue>(s.opened.queueLimit);
    auto view = std::make_unique<ParticipantView>(*queue, true);
    HostIdentityResult identity = MakeHostIdentity(s.opened.tlsKey, s.opened.tlsCert);
    if (!identity.identity) {
        ReportAndFlush("parlix: cannot host: " + identity.error);
        return ErrorFor(DPERR_GENERIC, "cannot host: " + identity.error);
    }
    auto host = std::make_unique<HostServer>(s.io, config, s.opened, std::move(*identity.identity),
                                             *view, *queue);
    std::error_code ec = OnNetwork(s.io, [&] { return host->Start(); });
    if (ec) {
        std::string words =
            "cannot host on port " + std::to_string(s.opened.port) + ": " + ec.message();
        ReportAndFlush("parlix: " + words);
        // The host was started on the network thread and is destroyed there too, while the view
        // and queue it refers to are still alive.
        OnNetwork(s.io, [&] {
            host.reset();
            return 0;
        });
        return ErrorFor(DPERR_GENERIC, words);
    }
    OpenSession open{host->Authority().Session().instance, host->Authority().Session().name,
                     FingerprintHex(host->CertificateFingerprint())};
    // How a user checks that the host they reach is this one (and pins it in PARLIX_SEARCH).
    ReportAndFlush("parlix: this session's certificate fingerprint (SHA-256): " + open.fingerprint);
    s.queue = std::move(queue);
    s.view = std::move(view);
    s.host = std::move(host);
    s.role = State::Role::Host;
    return open;
}

// Of `session` only the two GUIDs are used: address, name and fingerprint come from what a search
// stored, so changing them in the argument has no effect. As in Host, State gets the queue, view
// and link only after success.
Result<OpenSession> Service::Join(const FoundSession& session) {
    State& s = *state_;
    if (s.role != State::Role::None || s.left) {
        return ErrorFor(DPERR_ALREADYINITIALIZED);
    }
    auto it = s.found.find(Key(session.instance));
    if (it == s.found.end()) {
        return Error{ErrorCode::NoSession, "no search found that session", DPERR_NOSESSIONS};
    }
    s.opened = s.settings;
    auto queue = std::make_unique<EventQueue>(s.opened.queueLimit);
    auto view = std::make_unique<ParticipantView>(*queue, false);
    view->ReportLinkEvents(s.linkEvents);
    auto link = std::make_shared<ClientLink>(s.io, *view, s.opened.backlogLimit);
    s.linkBacklog->store(0);
    link->SetBacklogGauge(s.linkBacklog);
    s.linkOutages->store(0);
    link->SetOutageGauge(s.linkOutages);
    // The callback runs later on the network thread, so it holds copies of the settings, GUIDs and
    // fingerprint. Only io is a reference, and State destroys it after the link.
    link->SetSearchAgain([&io = s.io, settings = s.opened, application = session.application,
                          instance = session.instance,
                          fingerprint = it->second.answer.fingerprint](auto done) {
        SearchAgain(io, settings, application, instance, fingerprint, std::move(done));
    });
    // Promise and words are shared with the callback, which may come after the wait below has
    // given up.
    auto done = std::make_shared<std::promise<HRESULT>>();
    auto result = done->get_future();
    wire::Hello hello{wire::kVersion, session.application, session.instance};
    auto why = std::make_shared<std::string>();
    // Made here: the TLS library's first start reads files, which the network thread must not.
    auto context = ClientContext();
    asio::post(s.io, [link, hello, endpoint = it->second.endpoint,
                      fingerprint = it->second.answer.fingerprint, context, done, why] {
        link->Join(endpoint, hello, fingerprint, context,
                   [done, why](HRESULT hr, const std::string& words) {
                       *why = words;
                       // The words must be stored before the value is set, because the waiting
                       // thread reads them as soon as the future is ready.
                       done->set_value(hr);
                   });
    });
    HRESULT hr = DPERR_TIMEOUT;
    std::string failure = "the join did not end in time";
    // The extra second leaves room for a result that comes right at kJoinTimeout; if none comes,
    // the caller gets the DPERR_TIMEOUT set above.
    if (result.wait_for(kJoinTimeout + std::chrono::seconds(1)) == std::future_status::ready) {
        hr = result.get();
        failure = *why;
    }
    if (FAILED(hr)) {
        ReportAndFlush("parlix: cannot join the session at " + Address(it->second.endpoint) + ": " +
                       failure);
        OnNetwork(s.io, [&] {
            link.reset();
            return 0;
        });
        return JoinErrorFor(hr, std::move(failure));
    }
    s.queue = std::move(queue);
    s.view = std::move(view);
    s.link = std::move(link);
    s.role = State::Role::Client;
    return OpenSession{it->second.answer.instance, it->second.name,
                       FingerprintHex(it->second.answer.fingerprint)};
}

// Does nothing without an open session or on a second call. Otherwise it sets `left`, so that new
// requests are refused, asks the host or link to close, polls every 5 ms for about a second at
// most, and then destroys them. The queue and view stay, so queued events and the last known names
// can still be read.
void Service::Leave() {
    State& s = *state_;
    if (s.role == State::Role::None || s.left) {
        return;
    }
    s.left = true;
    auto flushed = [&s] {
        return OnNetwork(s.io, [&s] {
            if (s.host) {
                return s.host->OpenConnections() == 0;
            }
            return !s.link || !s.link->IsOpen();
        });
    };
    if (s.role == State::Role::Host) {
        asio::post(s.io, [&s] { s.host->Stop(); });
    } else {
        asio::post(s.io, [link = s.link] { link->Leave(); });
    }
    // What was sent last (a chat line, the players' removal) gets out before the object goes.
    auto deadline = std::chrono::steady_clock::now() + kReleaseFlushTimeout;
    while (!flushed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    OnNetwork(s.io, [&s] {
        s.host.reset();
        s.link.reset();
        return 0;
    });
}

// Requests and chat pass through this first. A lost session has its own error, distinct from one
// that was never opened or has been left.
Status Service::SessionState() const {
    const State& s = *state_;
    if (s.role == State::Role::None || s.left) {
        return ErrorFor(DPERR_NOCONNECTION);
    }
    if (s.view->IsLost()) {
        return ErrorFor(DPERR_SESSIONLOST);
    }
    return Done{};
}

// The caller passes SessionState() in, so a missing or lost session ends here before anything is
// posted. The handler shares the promise, as its reply may come after this call has given up.
Result<DPID> Service::State::Request(const Status& state, wire::RequestOp op, DPID group,
                                     DPID player, std::string text) {
    State& s = *this;
    if (!state) {
        return state.error();
    }
    auto done = std::make_shared<std::promise<wire::Reply>>();
    auto reply = done->get_future();
    if (s.role == Role::Host) {
        asio::post(s.io, [&s, op, group, player, text = std::move(text), done] {
            wire::Request r{0, op, group, player, text};
            done->set_value(s.host->Authority().Handle(s.host->Own(), r));
        });
    } else {
        asio::post(s.io, [link = s.link, op, group, player, text = std::move(text), done] {
            wire::Request r{0, op, group, player, text};
            link->SendRequest(r, [done](const wire::Reply& rep) { done->set_value(rep); });
        });
    }
    // While the link is coming back the reply follows it, or the session's loss fails the
    // request: the window bounds the wait.
    unsigned outages = s.linkOutages->load();
    while (reply.wait_for(kRequestTimeout) != std::future_status::ready) {
        const unsigned now = s.linkOutages->load();
        // The wait is given up only after a whole window without an outage. If the counter was 0
        // and is now 1, the link is coming back and the wait goes on; if it then reads 2, the link
        // returned during that window and gets one more; if it still reads 2 after that, the
        // request has timed out. A host has no link, so its first window is the last.
        if (s.role != Role::Client || (now % 2 == 0 && now == outages)) {
            return ErrorFor(DPERR_TIMEOUT);
        }
        outages = now;
    }
    wire::Reply r = reply.get();
    if (FAILED(r.result)) {
        return ErrorFor(r.result);
    }
    return r.id;
}

namespace {

Status Without(const Result<DPID>& r) {
    if (!r) {
        return r.error();
    }
    return Done{};
}

}  // namespace

// The length is tested here, so an overlong name is refused without asking the host. The two zeros
// fill the group and player fields, which this request does not use.
Result<DPID> Service::CreatePlayer(std::string name) {
    if (name.size() > wire::kMaxText) {
        return ErrorFor(DPERR_INVALIDPARAMS, "the name is too long");
    }
    return state_->Request(SessionState(), wire::RequestOp::CreatePlayer, 0, 0, std::move(name));
}

Result<DPID> Service::CreateGroup(std::string name) {
    if (name.size() > wire::kMaxText) {
        return ErrorFor(DPERR_INVALIDPARAMS, "the name is too long");
    }
    return state_->Request(SessionState(), wire::RequestOp::CreateGroup, 0, 0, std::move(name));
}

Status Service::DestroyGroup(DPID group) {
    return Without(state_->Request(SessionState(), wire::RequestOp::DestroyGroup, group, 0, {}));
}

Status Service::AddPlayerToGroup(DPID group, DPID player) {
    return Without(
        state_->Request(SessionState(), wire::RequestOp::AddPlayerToGroup, group, player, {}));
}

Status Service::DeletePlayerFromGroup(DPID group, DPID player) {
    return Without(
        state_->Request(SessionState(), wire::RequestOp::DeletePlayerFromGroup, group, player, {}));
}

Status Service::SetPlayerName(DPID player, std::string name) {
    if (name.size() > wire::kMaxText) {
        return ErrorFor(DPERR_INVALIDPARAMS, "the name is too long");
    }
    return Without(state_->Request(SessionState(), wire::RequestOp::SetPlayerName, 0, player,
                                   std::move(name)));
}

// Checks the line against the local view, posts it and returns without waiting: Done means queued,
// not delivered.
Status Service::Send(DPID from, DPID to, std::string text) {
    State& s = *state_;
    if (Status state = SessionState(); !state) {
        return state;
    }
    if (text.size() > wire::kMaxText) {
        return ErrorFor(DPERR_SENDTOOBIG);
    }
    // The host would refuse these; failing here keeps a lost line from being reported as sent.
    if (!IsAcceptableChatText(text)) {
        return ErrorFor(DPERR_INVALIDPARAMS, "the line is empty or holds what a line may not");
    }
    if (!s.view->OwnsPlayer(from)) {
        return ErrorFor(DPERR_INVALIDPLAYER, "the sender is not one of this participant's players");
    }
    if (to != DPID_ALLPLAYERS && !s.view->HasGroup(to) && !s.view->HasPlayer(to)) {
        return ErrorFor(DPERR_INVALIDPLAYER, "no such player or channel");
    }
    if (s.role != State::Role::Host && !s.view->IsMember(to, from)) {
        // A participant speaks in its own channel only.
        return ErrorFor(DPERR_ACCESSDENIED, "a participant speaks in its own channel only");
    }
    // A line of 259 bytes costs 275. With a backlogLimit of 1000 the bound below is 500, so with
    // 200 in `outgoing` and 100 unsent the line is refused, as 200 + 100 + 275 is 575.
    std::size_t cost = text.size() + 16;
    // The outgoing queue is what waits for the network thread plus the connection's unsent
    // bytes; it counts as full at half the connection's cap, so that a sender faster than the
    // host paces it is refused here instead of tripping the cap and losing its session.
    const std::size_t unsent = s.role == State::Role::Host ? 0 : s.linkBacklog->load();
    if (s.outgoing.load() + unsent + cost > s.opened.backlogLimit / 2) {
        return Error{ErrorCode::Busy, "the outgoing queue is full", DPERR_GENERIC};
    }
    // Only the network thread takes cost off, so with a single sending thread `outgoing` cannot
    // grow between the test above and this line.
    s.outgoing += cost;
    if (s.role == State::Role::Host) {
        asio::post(s.io, [&s, from, to, text = std::move(text), cost] {
            s.outgoing -= cost;
            s.host->Authority().HandleChat(s.host->Own(), wire::ChatSend{from, to, text});
        });
    } else {
        asio::post(s.io, [&s, link = s.link, from, to, text = std::move(text), cost] {
            s.outgoing -= cost;
            link->SendChat(wire::ChatSend{from, to, text});
        });
    }
    return Done{};
}

// Without a session there is no view, and the list is empty rather than an error. After Leave the
// view remains, so the last known channels are still listed.
std::vector<Entry> Service::Groups() const {
    if (!state_->view) {
        return {};
    }
    return Entries(state_->view->ReadTable([](const NameTable& t) { return t.GroupEntries(); }));
}

std::vector<Entry> Service::Players() const {
    if (!state_->view) {
        return {};
    }
    return Entries(state_->view->ReadTable([](const NameTable& t) { return t.PlayerEntries(); }));
}

Result<std::vector<Entry>> Service::GroupPlayers(DPID group) const {
    if (!state_->view) {
        return ErrorFor(DPERR_NOCONNECTION);
    }
    if (group == 0) {
        return std::vector<Entry>{};  // no channel: nobody
    }
    auto members =
        state_->view->ReadTable([group](const NameTable& t) { return t.MemberEntries(group); });
    if (!members) {
        return ErrorFor(DPERR_INVALIDGROUP);
    }
    return Entries(std::move(*members));
}

std::optional<std::string> Service::PlayerName(DPID player) const {
    if (!state_->view) {
        return std::nullopt;
    }
    // The record pointer is used only inside ReadTable and the name is copied there, since the
    // table may change once that call is over.
    return state_->view->ReadTable([player](const NameTable& t) -> std::optional<std::string> {
        const PlayerRecord* p = t.FindPlayer(player);
        return p ? std::optional(p->name) : std::nullopt;
    });
}

std::optional<DWORD> Service::PlayerFlags(DPID player) const {
    if (!state_->view) {
        return std::nullopt;
    }
    return state_->view->ReadTable([player](const NameTable& t) -> std::optional<DWORD> {
        const PlayerRecord* p = t.FindPlayer(player);
        return p ? std::optional(p->flags) : std::nullopt;
    });
}

bool Service::OwnsPlayer(DPID player) const {
    return state_->view && state_->view->OwnsPlayer(player);
}

// This is -1 until a session is open: the descriptor belongs to the queue that Host or Join makes,
// so it cannot be fetched in advance.
int Service::WakeupDescriptor() const {
    return state_->queue ? state_->queue->Descriptor() : -1;
}

std::size_t Service::PendingEvents() const {
    return state_->queue ? state_->queue->Count() : 0;
}

// Gives the event alone and drops the recipient that a Delivery also holds; TakeDelivery is for
// callers that need it.
std::optional<Event> Service::NextEvent() {
    if (!state_->queue) {
        return std::nullopt;
    }
    std::optional<Delivery> d = state_->queue->Take();
    if (!d) {
        return std::nullopt;
    }
    return std::move(d->event);
}

// An empty result is not the same as false: empty means that there was no queue or nothing to
// take, false that `take` refused the delivery.
std::optional<bool> Service::TakeDelivery(const std::function<bool(const Delivery&)>& take) {
    if (!state_->queue) {
        return std::nullopt;
    }
    return state_->queue->TakeIf(take);
}

// Unlike Request, this waits without a time limit, as our own host does the work on the network
// thread. The test of role and left has to come first, because `host` is null for a client and
// after Leave.
Status Service::State::Expel(DPID player, bool ban, HostServer::BanWidth width) {
    if (role != Role::Host || left) {
        return ErrorFor(DPERR_NOCONNECTION, "not the host of a session");
    }
    HRESULT hr = OnNetwork(io, [&] { return host->Expel(player, ban, width); });
    if (FAILED(hr)) {
        return ErrorFor(hr);
    }
    return Done{};
}

Status Service::Kick(DPID player) {
    return state_->Expel(player, false, HostServer::BanWidth::Source);
}

// A width other than Slash48 becomes Source, so a new BanWidth value would need a branch of its
// own here.
Status Service::Ban(DPID player, BanWidth width) {
    return state_->Expel(
        player, true,
        width == BanWidth::Slash48 ? HostServer::BanWidth::Slash48 : HostServer::BanWidth::Source);
}

}  // namespace parlix::session
