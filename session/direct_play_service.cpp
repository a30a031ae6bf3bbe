/*
 * Answers DirectPlay-style calls on the program's thread by handing the session work to one
 * network thread that runs io_. The expected order is InitializeConnection, EnumSessions, Open,
 * then players, groups and chat, and last Release, which deletes the object. Open makes the object
 * either a host, whose requests go straight to its authority, or a client, whose requests travel
 * over its link. Both kinds read names from view_ and incoming messages from queue_, without
 * asking the network thread. role_ records which kind it is and is set last, so that other methods
 * take it as proof that these members exist.
 */
#include "session/direct_play_service.h"

#include <cstring>
#include <future>
#include <random>
#include <sstream>

#include "records/record_layout.h"
#include "session/diagnostic_log.h"
#include "session/name_rules.h"
#include "session/tls_identity.h"

namespace parlix::session {
namespace {

// Our TCP/IP provider's identity inside the connection data.
// {5A1E6C3B-7D24-4B8A-9C11-3F0E2D4A6B70}
constexpr GUID kTcpProvider = {
    0x5A1E6C3B, 0x7D24, 0x4B8A, {0x9C, 0x11, 0x3F, 0x0E, 0x2D, 0x4A, 0x6B, 0x70}};
// The value EnumConnections hands out and InitializeConnection compares against: the two agree
// only while both use this one constant. The tag is eight characters with no terminator, so it is
// compared by length and not as a string.
constexpr TcpConnectionData kTcpConnection = {
    sizeof(TcpConnectionData), kTcpProvider, {'P', 'R', 'L', 'X', 'T', 'C', 'P', '1'}};

// The GUID's raw bytes in memory order. The map of found sessions is filled and searched with this
// same conversion, so the order needs to agree only with itself.
DirectPlayService::InstanceKey Key(const GUID& g) {
    DirectPlayService::InstanceKey key{};
    std::memcpy(key.data(), &g, sizeof(GUID));
    return key;
}

// A random GUID with the version 4 and variant bits of RFC 4122 set over the random ones. A drawn
// Data3 of 0xABCD becomes 0x0BCD and then 0x4BCD; a first Data4 byte of 0xFF becomes 0x3F and then
// 0xBF.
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

// A text argument: empty for null, refused when over the field limit.
bool TakeText(const char* text, std::string& out) {
    if (!text) {
        out.clear();
        return true;
    }
    // Looks one byte past the limit and no further: a text of exactly kMaxText bytes passes, while
    // one byte more gives kMaxText + 1 and is refused, however long the rest is. On refusal `out`
    // keeps what it had.
    std::size_t n = strnlen(text, wire::kMaxText + 1);
    if (n > wire::kMaxText) {
        return false;
    }
    out.assign(text, n);
    return true;
}

// A null DPNAME counts as a null name, and so gives an empty text rather than an error.
bool TakeName(const DPNAME* name, std::string& out) {
    return TakeText(name ? name->lpszShortNameA : nullptr, out);
}

// Runs `f` on the network thread and waits for its result; an exception from `f` is rethrown here.
// Posting a reference to the local task works because get() does not return before the task has
// run. Calling this from the network thread would block for good, since the thread would wait for
// work that only it can do.
template <typename F>
auto OnNetwork(asio::io_context& io, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

}  // namespace

// The work guard keeps io_.run() from returning while nothing is posted. Without it the thread
// could end at once, and the next OnNetwork would wait for a task nobody runs.
DirectPlayService::DirectPlayService()
    : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    // The log's writer starts here, not on the network thread's first report.
    DiagnosticLog::Standard();
}

DirectPlayService::~DirectPlayService() = default;

// Reports the single TCP/IP provider, with one call of the callback whose return value makes no
// difference.
HRESULT DirectPlayService::EnumConnections(const GUID*, LPDPENUMCONNECTIONSCALLBACK callback,
                                           void* context, DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    // The callback gets pointers it can write through, so it is given local copies of the
    // constants. They last only for the call: a caller that wants the connection data later must
    // copy it.
    TcpConnectionData data = kTcpConnection;
    char name[sizeof kConnectionName];
    std::memcpy(name, kConnectionName, sizeof name);
    DPNAME dpName{kDpNameSize, 0, name, name};
    callback(&kTcpProvider, &data, sizeof data, &dpName, 0, context);
    return DP_OK;
}

HRESULT DirectPlayService::InitializeConnection(void* connection, DWORD flags) {
    if (!connection) {
        return DPERR_INVALIDPARAMS;
    }
    if (flags != 0) {
        return DPERR_INVALIDFLAGS;
    }
    if (connectionReady_) {
        return DPERR_ALREADYINITIALIZED;
    }
    // The size field comes first, so data of another shape is told apart before more is read.
    DWORD size;
    // Copied bytewise because the caller's pointer need not be aligned for a DWORD or for the
    // whole structure.
    std::memcpy(&size, connection, sizeof size);
    if (size != sizeof(TcpConnectionData)) {
        return DPERR_INVALIDPARAMS;
    }
    TcpConnectionData data;
    std::memcpy(&data, connection, sizeof data);
    if (!(data.provider == kTcpProvider) || std::memcmp(data.tag, kTcpConnection.tag, 8) != 0) {
        return DPERR_INVALIDPARAMS;
    }
    connectionReady_ = true;
    return DP_OK;
}

// Searches on the network thread while the calling thread waits and runs the callback. The search
// goes on until the callback returns false, either for a session or for the null description that
// marks a time-out. It still returns DP_OK when nothing was found.
HRESULT DirectPlayService::EnumSessions(DPSESSIONDESC2* lpsd, DWORD timeout,
                                        LPDPENUMSESSIONSCALLBACK2 callback, void* context,
                                        DWORD flags) {
    if (!connectionReady_) {
        return DPERR_UNINITIALIZED;
    }
    if (!lpsd || !callback) {
        return DPERR_INVALIDPARAMS;
    }
    SettingsResult s = ReadSettings();
    if (!s.settings) {
        ReportSettingsError(s);
        return DPERR_INVALIDPARAMS;
    }
    // Zero asks for the default period of five seconds.
    if (timeout == 0) {
        timeout = 5000;
    }
    auto searcher = std::make_shared<SessionSearcher>(io_, lpsd->guidApplication,
                                                      s.settings->search, s.settings->port);
    asio::post(io_, [searcher] { searcher->Start(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    bool reported = false;
    while (true) {
        auto found = searcher->Next(deadline);
        if (!found) {
            // The callback gets the time-out by pointer and may change it. When it returns true, a
            // new period of that length starts now: with 5000 changed to 2000, the next time-out
            // call comes two seconds later.
            if (!callback(nullptr, &timeout, DPESC_TIMEDOUT, context)) {
                break;
            }
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            continue;
        }
        // Skipped before it is stored, so a session seen only as unavailable in such a search
        // cannot be joined by OpenJoin, which looks in found_.
        if ((flags & DPENUMSESSIONS_AVAILABLE) && !found->answer.available) {
            continue;
        }
        // Found sessions stay known across searches, and a newer answer for the same instance
        // replaces the older one. OpenJoin takes the endpoint and the certificate fingerprint from
        // here.
        auto& stored = found_[Key(found->answer.instance)];
        stored = std::move(*found);
        DPSESSIONDESC2 desc{};
        desc.dwSize = kDpSessionDescSize;
        desc.guidInstance = stored.answer.instance;
        desc.guidApplication = stored.answer.application;
        desc.dwMaxPlayers = stored.answer.maxPlayers;
        desc.dwCurrentPlayers = stored.answer.currentPlayers;
        // A copy, since the description holds a writable pointer: whatever the callback does to
        // the text, the stored name stays as it was. The pointer is good only until the callback
        // returns.
        std::string name = stored.name;
        desc.lpszSessionNameA = name.data();
        reported = true;
        if (!callback(&desc, &timeout, 0, context)) {
            break;
        }
    }
    // Stops the search on the thread that runs it and waits for that, before its mismatches and
    // its report are read below.
    OnNetwork(io_, [&searcher] {
        searcher->Stop();
        return 0;
    });
    for (const std::string& line : searcher->Mismatches()) {
        ReportWithoutWaiting("parlix: " + line);
    }
    if (!reported) {
        // Once, what was searched and what each place said: the one clue a user has when a
        // firewall, a port or a name is wrong.
        std::string text =
            "parlix: no session found within " + std::to_string(timeout) + " ms; searched:";
        // Gathered into one text so that it goes out in a single write. ReportWithoutWaiting cuts
        // it at 4000 characters.
        for (const std::string& line : searcher->Report()) {
            text += "\nparlix:   " + line;
        }
        ReportWithoutWaiting(text);
    }
    FlushReports();
    return DP_OK;
}

// Creates or joins, by exactly one of the two flags. role_ changes only on success, so a failed
// Open may be tried again, while a second Open after a successful one is refused.
HRESULT DirectPlayService::Open(DPSESSIONDESC2* lpsd, DWORD flags) {
    if (!connectionReady_) {
        return DPERR_UNINITIALIZED;
    }
    if (!lpsd) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ != Role::None) {
        return DPERR_ALREADYINITIALIZED;
    }
    if (flags != DPOPEN_CREATE && flags != DPOPEN_JOIN) {
        return DPERR_INVALIDFLAGS;
    }
    SettingsResult s = ReadSettings();
    if (!s.settings) {
        ReportSettingsError(s);
        return DPERR_INVALIDPARAMS;
    }
    // Read again at each Open and kept: the queue limit is used while opening, and the backlog
    // limit later by each chat line sent.
    settings_ = *s.settings;
    if (flags == DPOPEN_JOIN) {
        return OpenJoin(*lpsd);
    }
    HRESULT hr = OpenHost(*lpsd);
    // The creator learns its new session's instance, as a joiner knows the one it found.
    if (SUCCEEDED(hr)) {
        lpsd->guidInstance = host_->Authority().Session().instance;
    }
    return hr;
}

// Builds the queue, the view and the host in locals and moves them into the members only once the
// host has started, so that a failure leaves the service as it was.
HRESULT DirectPlayService::OpenHost(const DPSESSIONDESC2& sd) {
    HostAuthority::Config config;
    config.application = sd.guidApplication;
    config.instance = RandomGuid();
    config.maxPlayers = sd.dwMaxPlayers;
    if (!TakeText(sd.lpszSessionNameA, config.name)) {
        return DPERR_INVALIDPARAMS;
    }
    auto queue = std::make_unique<MessageQueue>(settings_.queueLimit);
    auto view = std::make_unique<ParticipantView>(*queue, true);
    HostIdentityResult identity = MakeHostIdentity(settings_.tlsKey, settings_.tlsCert);
    if (!identity.identity) {
        ReportAndFlush("parlix: cannot host: " + identity.error);
        return DPERR_GENERIC;
    }
    auto host = std::make_unique<HostServer>(io_, config, settings_, std::move(*identity.identity),
                                             *view, *queue);
    std::error_code ec = OnNetwork(io_, [&] { return host->Start(); });
    if (ec) {
        ReportAndFlush("parlix: cannot host on port " + std::to_string(settings_.port) + ": " +
                       ec.message());
        // Destroyed on the thread its Start ran on, so that none of its handlers can be running at
        // the same moment.
        OnNetwork(io_, [&] {
            host.reset();
            return 0;
        });
        return DPERR_GENERIC;
    }
    // How a user checks that the host they reach is this one (and pins it in PARLIX_SEARCH).
    ReportAndFlush("parlix: this session's certificate fingerprint (SHA-256): " +
                   FingerprintHex(host->CertificateFingerprint()));
    // The view and the host refer to the queue and the view by address. Moving the unique_ptr
    // moves only the ownership: the objects stay where they are, and those references hold.
    queue_ = std::move(queue);
    view_ = std::move(view);
    host_ = std::move(host);
    role_ = Role::Host;
    return DP_OK;
}

// Joins a session that an earlier EnumSessions on this same object stored. The description
// supplies only the application and the instance; where to connect and which certificate to expect
// come from the stored answer.
HRESULT DirectPlayService::OpenJoin(const DPSESSIONDESC2& sd) {
    auto it = found_.find(Key(sd.guidInstance));
    if (it == found_.end()) {
        joinFailure_ = "no search found that session";
        return DPERR_NOSESSIONS;
    }
    auto queue = std::make_unique<MessageQueue>(settings_.queueLimit);
    auto view = std::make_unique<ParticipantView>(*queue, false);
    auto link = std::make_shared<ClientLink>(io_, *view, settings_.backlogLimit);
    // The link mirrors its unsent bytes into this counter from the network thread, and
    // SendChatMessage reads it from the program's. It is set to zero in case an earlier attempt
    // left a value behind.
    linkBacklog_->store(0);
    link->SetBacklogGauge(linkBacklog_);
    // Shared with the join's callback, as `why` is, because the callback may come after the wait
    // below has given up and this method has returned.
    auto done = std::make_shared<std::promise<HRESULT>>();
    auto result = done->get_future();
    wire::Hello hello{wire::kVersion, sd.guidApplication, sd.guidInstance};
    auto why = std::make_shared<std::string>();
    // Made here: the TLS library's first start reads files, which the network thread must not.
    auto context = ClientContext();
    asio::post(io_, [link, hello, endpoint = it->second.endpoint,
                     fingerprint = it->second.answer.fingerprint, context, done, why] {
        link->Join(endpoint, hello, fingerprint, context,
                   [done, why](HRESULT hr, const std::string& words) {
                       *why = words;
                       // Set after the words are written: the waiting thread reads them only once
                       // the result is ready, so it sees them complete.
                       done->set_value(hr);
                   });
    });
    // These two stand if no result comes. `why` is then left unread, since the network thread may
    // still write it.
    HRESULT hr = DPERR_TIMEOUT;
    joinFailure_ = "the join did not end in time";
    if (result.wait_for(kJoinTimeout + std::chrono::seconds(1)) == std::future_status::ready) {
        hr = result.get();
        joinFailure_ = SUCCEEDED(hr) ? std::string() : *why;
    }
    if (FAILED(hr)) {
        ReportAndFlush("parlix: cannot join the session at " + FoundAt(sd.guidInstance) + ": " +
                       joinFailure_);
        // Gives up this reference on the network thread, so that if it is the last one the link is
        // destroyed where its handlers run.
        OnNetwork(io_, [&] {
            link.reset();
            return 0;
        });
        return hr;
    }
    queue_ = std::move(queue);
    view_ = std::move(view);
    link_ = std::move(link);
    role_ = Role::Client;
    return DP_OK;
}

// Whether the session can still be acted on. Only requests and chat ask this; the enumerations,
// the name lookups and Receive check role_ alone, so that a lost session's table and remaining
// messages can still be read.
HRESULT DirectPlayService::SessionState() const {
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    if (view_->IsLost()) {
        return DPERR_SESSIONLOST;
    }
    return DP_OK;
}

// Makes a blocking call of a request. The host's authority handles it directly on the network
// thread; a client's goes over the link and its reply comes back through the callback. After
// DPERR_TIMEOUT the request may still be carried out, and its late reply goes to the shared
// promise, where nobody reads it. `id` is written only on success.
HRESULT DirectPlayService::Request(wire::RequestOp op, DPID group, DPID player, std::string text,
                                   DPID* id) {
    if (HRESULT hr = SessionState(); FAILED(hr)) {
        return hr;
    }
    auto done = std::make_shared<std::promise<wire::Reply>>();
    auto reply = done->get_future();
    if (role_ == Role::Host) {
        // Captures the bare object: Release joins the network thread before it deletes the object,
        // so a handler that runs still finds it there.
        asio::post(io_, [this, op, group, player, text = std::move(text), done] {
            wire::Request r{0, op, group, player, text};
            done->set_value(host_->Authority().Handle(host_->Own(), r));
        });
    } else {
        asio::post(io_, [link = link_, op, group, player, text = std::move(text), done] {
            wire::Request r{0, op, group, player, text};
            link->SendRequest(r, [done](const wire::Reply& rep) { done->set_value(rep); });
        });
    }
    if (reply.wait_for(kRequestTimeout) != std::future_status::ready) {
        return DPERR_TIMEOUT;
    }
    wire::Reply r = reply.get();
    if (SUCCEEDED(r.result) && id) {
        *id = r.id;
    }
    return r.result;
}

// Only the name's length is checked before the request goes out. A null name is sent as an empty
// one.
HRESULT DirectPlayService::CreatePlayer(DPID* lpidPlayer, DPNAME* name, HANDLE, void*, DWORD,
                                        DWORD) {
    std::string text;
    if (!lpidPlayer || !TakeName(name, text)) {
        return DPERR_INVALIDPARAMS;
    }
    return Request(wire::RequestOp::CreatePlayer, 0, 0, std::move(text), lpidPlayer);
}

HRESULT DirectPlayService::CreateGroup(DPID* lpidGroup, DPNAME* name, void*, DWORD, DWORD) {
    std::string text;
    if (!lpidGroup || !TakeName(name, text)) {
        return DPERR_INVALIDPARAMS;
    }
    return Request(wire::RequestOp::CreateGroup, 0, 0, std::move(text), lpidGroup);
}

HRESULT DirectPlayService::DestroyGroup(DPID idGroup) {
    return Request(wire::RequestOp::DestroyGroup, idGroup, 0, {}, nullptr);
}

HRESULT DirectPlayService::AddPlayerToGroup(DPID idGroup, DPID idPlayer) {
    return Request(wire::RequestOp::AddPlayerToGroup, idGroup, idPlayer, {}, nullptr);
}

HRESULT DirectPlayService::DeletePlayerFromGroup(DPID idGroup, DPID idPlayer) {
    return Request(wire::RequestOp::DeletePlayerFromGroup, idGroup, idPlayer, {}, nullptr);
}

// A null name is not an error here: it asks for an empty name.
HRESULT DirectPlayService::SetPlayerName(DPID idPlayer, DPNAME* name, DWORD) {
    std::string text;
    if (!TakeName(name, text)) {
        return DPERR_INVALIDPARAMS;
    }
    return Request(wire::RequestOp::SetPlayerName, 0, idPlayer, std::move(text), nullptr);
}

namespace {
// `entries` were copied out of the view: the callback runs with no lock held, so it may call the
// service again (GetPlayerName, a request the network thread answers), and the name it is
// handed is the copy's alone.
HRESULT Enumerate(std::vector<NameEntry>& entries, DWORD type, LPDPENUMPLAYERSCALLBACK2 callback,
                  void* context) {
    for (NameEntry& e : entries) {
        DPNAME dpName{kDpNameSize, 0, e.name.data(), e.name.data()};
        if (!callback(e.id, type, &dpName, 0, context)) {
            break;
        }
    }
    return DP_OK;
}
}  // namespace

HRESULT DirectPlayService::EnumGroups(GUID*, LPDPENUMPLAYERSCALLBACK2 callback, void* context,
                                      DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    // A lost session still lists what the view last knew; only an object that never opened one is
    // refused.
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    auto groups = view_->ReadTable([](const NameTable& t) { return t.GroupEntries(); });
    return Enumerate(groups, DPPLAYERTYPE_GROUP, callback, context);
}

HRESULT DirectPlayService::EnumPlayers(GUID*, LPDPENUMPLAYERSCALLBACK2 callback, void* context,
                                       DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    auto players = view_->ReadTable([](const NameTable& t) { return t.PlayerEntries(); });
    return Enumerate(players, DPPLAYERTYPE_PLAYER, callback, context);
}

HRESULT DirectPlayService::EnumGroupPlayers(DPID idGroup, GUID*, LPDPENUMPLAYERSCALLBACK2 callback,
                                            void* context, DWORD) {
    if (!callback) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    if (idGroup == 0) {
        return DP_OK;  // no channel: nobody
    }
    // The result is optional so that an unknown group, which is an error, differs from a group
    // with no members, which gives DP_OK without a callback.
    auto members =
        view_->ReadTable([idGroup](const NameTable& t) { return t.MemberEntries(idGroup); });
    if (!members) {
        return DPERR_INVALIDGROUP;
    }
    return Enumerate(*members, DPPLAYERTYPE_PLAYER, callback, context);
}

// Checks the line against this end's own view, then posts it and returns without waiting. DP_OK
// therefore means that it was queued, not that the host accepted it or that anyone received it.
HRESULT DirectPlayService::SendChatMessage(DPID idFrom, DPID idTo, DWORD, DPCHAT* chat) {
    if (HRESULT hr = SessionState(); FAILED(hr)) {
        return hr;
    }
    if (!chat || !chat->lpszMessageA) {
        return DPERR_INVALIDPARAMS;
    }
    std::string text;
    // The text is known not to be null by now, so the one failure left is its length, which has
    // its own error code.
    if (!TakeText(chat->lpszMessageA, text)) {
        return DPERR_SENDTOOBIG;
    }
    // The host would refuse these; failing here keeps a lost line from being reported as sent.
    if (!IsAcceptableChatText(text)) {
        return DPERR_INVALIDPARAMS;
    }
    if (!view_->OwnsPlayer(idFrom)) {
        return DPERR_INVALIDPLAYER;
    }
    if (idTo != DPID_ALLPLAYERS && !view_->HasGroup(idTo) && !view_->HasPlayer(idTo)) {
        return DPERR_INVALIDPLAYER;
    }
    if (role_ != Role::Host && !view_->IsMember(idTo, idFrom)) {
        return DPERR_ACCESSDENIED;  // a participant speaks in its own channel only
    }
    // The fixed part makes even an empty line cost something, so that a flood of short ones fills
    // the queue too. With a backlog limit of 1000, a line of 100 bytes costs 116: with 232
    // outgoing and 200 unsent the sum is 548, past the half of 500, and it is refused.
    std::size_t cost = text.size() + 16;
    // The outgoing queue is what waits for the network thread plus the connection's unsent
    // bytes; it counts as full at half the connection's cap, so that a sender faster than the
    // host paces it is refused here instead of tripping the cap and losing its session.
    const std::size_t unsent = role_ == Role::Host ? 0 : linkBacklog_->load();
    if (outgoing_.load() + unsent + cost > settings_.backlogLimit / 2) {
        return DPERR_GENERIC;
    }
    // Counted before it is posted, as the handler may run at once and subtract the cost before
    // this thread goes on. The handler gives back the same amount before it passes the line on;
    // from then on a client's line counts through the link's gauge instead.
    outgoing_ += cost;
    if (role_ == Role::Host) {
        asio::post(io_, [this, idFrom, idTo, text = std::move(text), cost] {
            outgoing_ -= cost;
            host_->Authority().HandleChat(host_->Own(), wire::ChatSend{idFrom, idTo, text});
        });
    } else {
        asio::post(io_, [this, link = link_, idFrom, idTo, text = std::move(text), cost] {
            outgoing_ -= cost;
            link->SendChat(wire::ChatSend{idFrom, idTo, text});
        });
    }
    return DP_OK;
}

// Counts the whole queue, whichever player is named. An id of 0 skips the ownership check, and
// after a loss so does every id, so that the messages still queued can be counted and read. The
// count is set to 0 on both errors below.
HRESULT DirectPlayService::GetMessageCount(DPID idPlayer, DWORD* count) {
    if (!count) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ == Role::None) {
        *count = 0;
        return DPERR_NOCONNECTION;
    }
    if (idPlayer != 0 && !view_->OwnsPlayer(idPlayer) && !view_->IsLost()) {
        *count = 0;
        return DPERR_INVALIDPLAYER;
    }
    *count = queue_->Count();
    return DP_OK;
}

HRESULT DirectPlayService::Receive(DPID* from, DPID* to, DWORD, void* data, DWORD* size) {
    if (!size) {
        return DPERR_INVALIDPARAMS;
    }
    // Before a session is open this says that there are no messages, not that there is no
    // connection, so a polling loop needs no special case.
    if (role_ == Role::None) {
        return DPERR_NOMESSAGES;
    }
    return queue_->Receive(from, to, data, size);
}

// Meant for two calls: one with null data learns the size, the next fills the buffer. The name can
// grow between them, so the second may again answer DPERR_BUFFERTOOSMALL with a new size. The name
// is copied out of the table first, and so the size and the record come from the same text.
HRESULT DirectPlayService::GetPlayerName(DPID idPlayer, void* data, DWORD* size) {
    if (!size) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    auto name = view_->ReadTable([idPlayer](const NameTable& t) -> std::optional<std::string> {
        const PlayerRecord* p = t.FindPlayer(idPlayer);
        return p ? std::optional(p->name) : std::nullopt;
    });
    if (!name) {
        return DPERR_INVALIDPLAYER;
    }
    DWORD needed = records::NameRecordSize(*name);
    if (!data || *size < needed) {
        *size = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    records::LayOutNameRecord(*name, data);
    *size = needed;
    return DP_OK;
}

HRESULT DirectPlayService::GetPlayerFlags(DPID idPlayer, DWORD* flags) {
    if (!flags) {
        return DPERR_INVALIDPARAMS;
    }
    if (role_ == Role::None) {
        return DPERR_NOCONNECTION;
    }
    // Optional, so that a player whose flags are 0 is told from one that does not exist.
    auto found = view_->ReadTable([idPlayer](const NameTable& t) -> std::optional<DWORD> {
        const PlayerRecord* p = t.FindPlayer(idPlayer);
        return p ? std::optional(p->flags) : std::nullopt;
    });
    if (!found) {
        return DPERR_INVALIDPLAYER;
    }
    *flags = *found;
    return DP_OK;
}

// It is -1 until Open has succeeded. After that the queue is not replaced, so the descriptor stays
// the same for the life of the object.
int DirectPlayService::GetWakeupDescriptor() {
    return queue_ ? queue_->Descriptor() : -1;
}

HRESULT DirectPlayService::KickPlayer(DPID idPlayer) {
    return Expel(idPlayer, false);
}

HRESULT DirectPlayService::BanPlayer(DPID idPlayer) {
    return Expel(idPlayer, true);
}

HRESULT DirectPlayService::BanPlayerSlash48(DPID idPlayer) {
    return Expel(idPlayer, true, HostServer::BanWidth::Slash48);
}

// Only a host can remove a player. The work runs on the network thread, where the connections
// live, and this call waits for its outcome.
HRESULT DirectPlayService::Expel(DPID idPlayer, bool ban, HostServer::BanWidth width) {
    if (role_ != Role::Host) {
        return DPERR_NOCONNECTION;
    }
    return OnNetwork(io_, [&] { return host_->Expel(idPlayer, ban, width); });
}

// Null for a null service, or for an implementation of the interface other than this one.
HostModeration* QueryHostModeration(IDirectPlay4A* service) {
    return dynamic_cast<DirectPlayService*>(service);
}

SessionDetails* QuerySessionDetails(IDirectPlay4A* service) {
    return dynamic_cast<DirectPlayService*>(service);
}

// A host answers for its own session from the certificate it presents. For any other instance the
// answer is the fingerprint its search reported, which is also what OpenJoin has the link check.
// An instance never found gives an empty string.
std::string DirectPlayService::CertificateFingerprint(const GUID& instance) {
    if (role_ == Role::Host && host_->Authority().Session().instance == instance) {
        return FingerprintHex(host_->CertificateFingerprint());
    }
    auto it = found_.find(Key(instance));
    return it == found_.end() ? std::string() : FingerprintHex(it->second.answer.fingerprint);
}

std::string DirectPlayService::FoundAt(const GUID& instance) {
    auto it = found_.find(Key(instance));
    if (it == found_.end()) {
        return {};
    }
    std::ostringstream out;
    out << it->second.endpoint;
    return out.str();
}

// Asks the host or the link to leave, then looks every 5 ms until the connections have closed or
// kReleaseFlushTimeout has passed. The request is posted before the first look, and one thread
// runs both in order, so that look already comes after the leave has begun.
void DirectPlayService::LeaveSession() {
    auto flushed = [this] {
        return OnNetwork(io_, [this] {
            if (host_) {
                return host_->OpenConnections() == 0;
            }
            return !link_ || !link_->IsOpen();
        });
    };
    if (role_ == Role::Host) {
        asio::post(io_, [this] { host_->Stop(); });
    } else if (role_ == Role::Client) {
        asio::post(io_, [link = link_] { link->Leave(); });
    }
    // What was sent last (a chat line, the players' removal) gets out before the object goes.
    auto deadline = std::chrono::steady_clock::now() + kReleaseFlushTimeout;
    while (role_ != Role::None && !flushed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// There is no reference count: the first call ends the object, and the pointer is dead afterwards.
// It must not be called on the network thread, which it waits for and joins.
ULONG DirectPlayService::Release() {
    LeaveSession();
    // Must come before io_.stop(): a stopped context runs no more posted tasks, and this wait
    // would never end.
    OnNetwork(io_, [this] {
        host_.reset();
        link_.reset();
        return 0;
    });
    work_.reset();
    io_.stop();
    thread_.join();
    // What the network thread reported is out before the object is gone.
    FlushReports();
    delete this;
    return 0;
}

}  // namespace parlix::session

HRESULT CoInitialize(void*) {
    return S_OK;
}

// Creates the service for the one class and interface known here, and refuses aggregation. The
// caller owns the object until it calls Release. The result pointer is cleared before the other
// checks, so it is null after each later failure.
HRESULT CoCreateInstance(const CLSID& rclsid, void* pUnkOuter, DWORD dwClsContext, const IID& riid,
                         void** ppv) {
    if (!ppv) {
        return DPERR_INVALIDPARAMS;
    }
    *ppv = nullptr;
    if (pUnkOuter) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!(rclsid == CLSID_DirectPlay)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // One of the three context bits is enough, whichever it is; the object is made in this process
    // in each case.
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)) ==
        0) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!(riid == IID_IDirectPlay4A)) {
        return E_NOINTERFACE;
    }
    IDirectPlay4A* object = new (std::nothrow) parlix::session::DirectPlayService();
    if (!object) {
        return DPERR_OUTOFMEMORY;
    }
    *ppv = object;
    return S_OK;
}
