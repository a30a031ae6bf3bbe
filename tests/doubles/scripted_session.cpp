#include "tests/doubles/scripted_session.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/application_identity.h"

namespace doubles {
namespace {

// The session that CoInitialize and CoCreateInstance use. It is a plain pointer without ownership:
// the constructor sets it and the destructor clears it.
ScriptedSession* installed = nullptr;

// What the service never sends, applied on top of a laid-out record: its texts as null pointers.
template <typename Record>
void WithoutName(void* buffer) {
    // The record is copied out, changed and copied back, because the buffer is raw caller memory
    // that need not be aligned for the record type. Clearing the pointers leaves the text bytes in
    // the buffer and the size of the message as they were.
    Record record;
    std::memcpy(&record, buffer, sizeof record);
    record.dpnName.lpszShortNameA = nullptr;
    record.dpnName.lpszLongNameA = nullptr;
    std::memcpy(buffer, &record, sizeof record);
}

// The text pointer of a chat message sits one level deeper than that of a name: the message points
// to a DPCHAT, which points to the line. So only the DPCHAT is written back, and the outer record
// stays as laid out. The record must already be laid out, since lpChat is followed here.
void WithoutLine(void* buffer) {
    DPMSG_CHAT record;
    std::memcpy(&record, buffer, sizeof record);
    DPCHAT chat;
    std::memcpy(&chat, record.lpChat, sizeof chat);
    chat.lpszMessageA = nullptr;
    std::memcpy(record.lpChat, &chat, sizeof chat);
}

// Clears the text pointers of the three message types handled here. Other types pass through
// unchanged, so it may be called for a record that has no text at all, such as a destroy message.
void WithoutText(DWORD type, void* buffer) {
    switch (type) {
        case DPSYS_CREATEPLAYERORGROUP:
            WithoutName<DPMSG_CREATEPLAYERORGROUP>(buffer);
            break;
        case DPSYS_SETPLAYERORGROUPNAME:
            WithoutName<DPMSG_SETPLAYERORGROUPNAME>(buffer);
            break;
        case DPSYS_CHAT:
            WithoutLine(buffer);
            break;
        default:
            break;
    }
}

// Turns a null pointer into an empty string, so the log alone can't tell the two apart. For names,
// RecordName keeps the raw pointers as well, which can.
std::string TextOf(const char* text) {
    return text ? std::string(text) : std::string();
}

// Copies the texts at once, because the caller may reuse its buffers after the call. The raw
// pointers are kept too, for comparing which buffer was passed; they must not be read through
// later, as the caller owns that memory. A null name record leaves the log entry's name fields at
// their defaults.
void RecordName(SessionCall& call, const DPNAME* name) {
    if (!name) {
        return;
    }
    call.nameSize = name->dwSize;
    call.nameFlags = name->dwFlags;
    call.shortName = TextOf(name->lpszShortNameA);
    call.longName = TextOf(name->lpszLongNameA);
    call.shortNamePointer = name->lpszShortNameA;
    call.longNamePointer = name->lpszLongNameA;
}

// A name record for a callback, whose text is overwritten once the callback returns, so that a
// callback that keeps the pointer reads garbage in a test.
class CallbackName {
  public:
    explicit CallbackName(const std::string& text) : text_(text.begin(), text.end()) {
        // The terminator must be added before the pointers below are taken, since growing the
        // vector can move its buffer. It also means the vector is never empty, so the end() - 1 in
        // the destructor is valid even for an empty name.
        text_.push_back('\0');
        name_.dwSize = kDpNameSize;
        name_.dwFlags = 0;
        name_.lpszShortNameA = text_.data();
        name_.lpszLongNameA = text_.data();
    }
    // Overwrites the characters but not the terminator: "Bob" becomes "###", still a terminated
    // string.
    ~CallbackName() { std::fill(text_.begin(), text_.end() - 1, '#'); }
    const DPNAME* get() const { return &name_; }

  private:
    std::vector<char> text_;
    DPNAME name_{};
};

}  // namespace

const char* OpName(Op op) {
    switch (op) {
        case Op::CoInitialize:
            return "CoInitialize";
        case Op::CoCreateInstance:
            return "CoCreateInstance";
        case Op::EnumConnections:
            return "EnumConnections";
        case Op::InitializeConnection:
            return "InitializeConnection";
        case Op::EnumSessions:
            return "EnumSessions";
        case Op::Open:
            return "Open";
        case Op::CreatePlayer:
            return "CreatePlayer";
        case Op::CreateGroup:
            return "CreateGroup";
        case Op::DestroyGroup:
            return "DestroyGroup";
        case Op::AddPlayerToGroup:
            return "AddPlayerToGroup";
        case Op::DeletePlayerFromGroup:
            return "DeletePlayerFromGroup";
        case Op::EnumGroups:
            return "EnumGroups";
        case Op::EnumPlayers:
            return "EnumPlayers";
        case Op::EnumGroupPlayers:
            return "EnumGroupPlayers";
        case Op::SetPlayerName:
            return "SetPlayerName";
        case Op::SendChatMessage:
            return "SendChatMessage";
        case Op::GetMessageCount:
            return "GetMessageCount";
        case Op::Receive:
            return "Receive";
        case Op::GetPlayerName:
            return "GetPlayerName";
        case Op::GetPlayerFlags:
            return "GetPlayerFlags";
        case Op::GetWakeupDescriptor:
            return "GetWakeupDescriptor";
        case Op::Release:
            return "Release";
    }
    return "?";
}

// A handle CoCreateInstance hands out: forwards to the session under its own instance number.
class ScriptedSession::Handle final : public IDirectPlay4A {
  public:
    Handle(ScriptedSession& session, int instance) : session_(session), instance_(instance) {}
    HRESULT EnumConnections(const GUID* a, LPDPENUMCONNECTIONSCALLBACK cb, void* ctx,
                            DWORD f) override {
        return session_.DoEnumConnections(instance_, a, cb, ctx, f);
    }
    HRESULT InitializeConnection(void* c, DWORD f) override {
        return session_.DoInitializeConnection(instance_, c, f);
    }
    HRESULT EnumSessions(DPSESSIONDESC2* sd, DWORD t, LPDPENUMSESSIONSCALLBACK2 cb, void* ctx,
                         DWORD f) override {
        return session_.DoEnumSessions(instance_, sd, t, cb, ctx, f);
    }
    HRESULT Open(DPSESSIONDESC2* sd, DWORD f) override { return session_.DoOpen(instance_, sd, f); }
    HRESULT CreatePlayer(DPID* id, DPNAME* n, HANDLE e, void* d, DWORD ds, DWORD f) override {
        return session_.DoCreatePlayer(instance_, id, n, e, d, ds, f);
    }
    HRESULT CreateGroup(DPID* id, DPNAME* n, void* d, DWORD ds, DWORD f) override {
        return session_.DoCreateGroup(instance_, id, n, d, ds, f);
    }
    HRESULT DestroyGroup(DPID g) override { return session_.DoDestroyGroup(instance_, g); }
    HRESULT AddPlayerToGroup(DPID g, DPID p) override {
        return session_.DoAddPlayerToGroup(instance_, g, p);
    }
    HRESULT DeletePlayerFromGroup(DPID g, DPID p) override {
        return session_.DoDeletePlayerFromGroup(instance_, g, p);
    }
    HRESULT EnumGroups(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx, DWORD f) override {
        return session_.DoEnumerate(instance_, Op::EnumGroups, 0, i, cb, ctx, f);
    }
    HRESULT EnumPlayers(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx, DWORD f) override {
        return session_.DoEnumerate(instance_, Op::EnumPlayers, 0, i, cb, ctx, f);
    }
    HRESULT EnumGroupPlayers(DPID g, GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx,
                             DWORD f) override {
        return session_.DoEnumerate(instance_, Op::EnumGroupPlayers, g, i, cb, ctx, f);
    }
    HRESULT SetPlayerName(DPID p, DPNAME* n, DWORD f) override {
        return session_.DoSetPlayerName(instance_, p, n, f);
    }
    HRESULT SendChatMessage(DPID from, DPID to, DWORD f, DPCHAT* c) override {
        return session_.DoSendChatMessage(instance_, from, to, f, c);
    }
    HRESULT GetMessageCount(DPID p, DWORD* c) override {
        return session_.DoGetMessageCount(instance_, p, c);
    }
    HRESULT Receive(DPID* from, DPID* to, DWORD f, void* d, DWORD* s) override {
        return session_.DoReceive(instance_, from, to, f, d, s);
    }
    HRESULT GetPlayerName(DPID p, void* d, DWORD* s) override {
        return session_.DoGetPlayerName(instance_, p, d, s);
    }
    HRESULT GetPlayerFlags(DPID p, DWORD* f) override {
        return session_.DoGetPlayerFlags(instance_, p, f);
    }
    int GetWakeupDescriptor() override { return session_.DoGetWakeupDescriptor(instance_); }
    ULONG Release() override { return session_.DoRelease(instance_); }

    // Set by DoRelease and read by Log. The handle object itself is not destroyed on release, so a
    // later call through the same pointer still works and is logged as made after release.
    bool released = false;

  private:
    ScriptedSession& session_;
    int instance_;
};

ScriptedSession::ScriptedSession() {
    // One connection is on offer from the start, so a test that doesn't care about connections
    // needs no setup. Its provider is an all-zero GUID.
    connections.push_back({parlix::kConnectionName, {0x54, 0x43, 0x50, 0x2F, 0x49, 0x50}, GUID{}});
    installed = this;
}

ScriptedSession::~ScriptedSession() {
    // Clears the pointer only if this session is still the installed one. If session A is followed
    // by session B and A dies first, B stays installed. If B dies first, nothing is installed
    // afterwards; A does not come back.
    if (installed == this) {
        installed = nullptr;
    }
}

ScriptedSession* ScriptedSession::Current() {
    return installed;
}

IDirectPlay4A* ScriptedSession::MakeHandle() {
    // The count is raised first, so the first handle gets number 1 and handle n sits at index n -
    // 1, which Log and DoRelease rely on. Handles must therefore not be removed from the list or
    // reordered. Each is held by a unique_ptr, so the pointer given out stays valid while the list
    // grows.
    ++handlesMade;
    handles_.push_back(std::make_unique<Handle>(*this, handlesMade));
    return handles_.back().get();
}

// ---- Name table ----

DPID ScriptedSession::NextId() {
    // Players and groups draw from this one counter, so an id given out automatically for a group
    // is not also given out for a player.
    return nextId_++;
}

DPID ScriptedSession::AddPlayer(std::string_view name, DPID id) {
    // Id 0 asks for an automatic id. An explicit id at or above the counter pushes it past that
    // id: with the counter at 5, asking for 9 moves it to 10, while asking for 3 leaves it at 5.
    // Later automatic ids thus don't collide with the explicit one. Explicit ids are not checked
    // for duplicates.
    if (id == 0) {
        id = NextId();
    } else if (id >= nextId_) {
        nextId_ = id + 1;
    }
    players_.push_back({id, std::string(name)});
    return id;
}

DPID ScriptedSession::AddHostPlayer(std::string_view name, DPID id) {
    id = AddPlayer(name, id);
    players_.back().flags = DPPLAYER_SERVERPLAYER;
    return id;
}

DPID ScriptedSession::AddGroup(std::string_view name, DPID id) {
    // Follows the same id rule as AddPlayer. The group starts without members, and no message is
    // queued here; DoCreateGroup adds the echo itself.
    if (id == 0) {
        id = NextId();
    } else if (id >= nextId_) {
        nextId_ = id + 1;
    }
    groups_.push_back({id, std::string(name), {}});
    return id;
}

void ScriptedSession::Join(DPID group, DPID player) {
    for (auto& g : groups_) {
        // A player already in the group is not added twice, and an unknown group is ignored. The
        // player is not looked up in the player table, so a test can make a member that has no
        // player entry; DoEnumerate reports such a member with an empty name.
        if (g.id == group &&
            std::find(g.members.begin(), g.members.end(), player) == g.members.end()) {
            g.members.push_back(player);
        }
    }
}

void ScriptedSession::Leave(DPID group, DPID player) {
    for (auto& g : groups_) {
        if (g.id == group) {
            // Removing a player who is not a member, or naming an unknown group, changes nothing.
            // DoDeletePlayerFromGroup checks for both beforehand in order to report an error.
            std::erase(g.members, player);
        }
    }
}

void ScriptedSession::RenamePlayer(DPID player, std::string_view name) {
    for (auto& p : players_) {
        if (p.id == player) {
            p.name = std::string(name);
        }
    }
}

void ScriptedSession::RemovePlayer(DPID player) {
    // The player also leaves the groups below; otherwise enumerating a group would still list the
    // id. This changes the table alone and queues no delete or destroy message.
    std::erase_if(players_, [player](const ScriptedPlayer& p) { return p.id == player; });
    for (auto& g : groups_) {
        std::erase(g.members, player);
    }
}

void ScriptedSession::RemoveGroup(DPID group) {
    // Destroys the member list along with the group, while the players stay in the player table.
    // Pointers from FindGroup must not be used after this.
    std::erase_if(groups_, [group](const ScriptedGroup& g) { return g.id == group; });
}

// The pointer leads into the table itself, so it is good only until the table next changes. With
// duplicate ids the first entry wins.
const ScriptedPlayer* ScriptedSession::FindPlayer(DPID id) const {
    for (const auto& p : players_) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

const ScriptedGroup* ScriptedSession::FindGroup(DPID id) const {
    for (const auto& g : groups_) {
        if (g.id == id) {
            return &g;
        }
    }
    return nullptr;
}

// ---- Queue ----

DWORD ScriptedSession::QueuedMessage::Size() const {
    // Without a record the message is raw bytes and its size is simply their count. With one, the
    // text is put into a copy just as LayOut does; the two must stay in step, since DoReceive
    // checks the caller's buffer against this size before LayOut writes to it.
    if (!record) {
        return static_cast<DWORD>(raw.size());
    }
    parlix::records::SystemMessage message = *record;
    message.text = text;
    return parlix::records::RecordSize(message);
}

void ScriptedSession::QueuedMessage::LayOut(void* buffer) const {
    if (!record) {
        std::memcpy(buffer, raw.data(), raw.size());
        return;
    }
    parlix::records::SystemMessage message = *record;
    message.text = text;
    parlix::records::LayOutRecord(message, buffer);
    // The text pointers are cleared after the layout, because the layout is what sets them. Size
    // knows nothing of this step and needs no change for it, since only pointers already counted
    // in the record are overwritten.
    if (nullText) {
        WithoutText(message.type, buffer);
    }
}

// The common path of the messages built from a record; they are marked as coming from the system.
// A missing text is stored as empty with nullText set, so that LayOut clears the pointer, whereas
// a present but empty text leaves nullText unset.
void ScriptedSession::PushRecord(parlix::records::SystemMessage record,
                                 std::optional<std::string> text, DPID to) {
    QueuedMessage message{.from = DPID_SYSMSG, .to = to, .record = record};
    message.nullText = !text;
    message.text = std::move(text).value_or(std::string());
    Enqueue(std::move(message));
}

void ScriptedSession::PushCreatePlayerOrGroup(DWORD playerType, DPID id,
                                              std::optional<std::string> name,
                                              DWORD currentPlayers) {
    // A test can pass no name here to get null text pointers. PushCreatePlayer and PushCreateGroup
    // wrap their name in a string, so their messages always carry a text.
    PushRecord({.type = DPSYS_CREATEPLAYERORGROUP,
                .playerType = playerType,
                .id = id,
                .currentPlayers = currentPlayers},
               std::move(name));
}

void ScriptedSession::PushCreatePlayer(DPID id, std::string_view name) {
    PushCreatePlayerOrGroup(DPPLAYERTYPE_PLAYER, id, std::string(name));
}

void ScriptedSession::PushCreateGroup(DPID id, std::string_view name) {
    PushCreatePlayerOrGroup(DPPLAYERTYPE_GROUP, id, std::string(name));
}

void ScriptedSession::PushDestroyPlayerOrGroup(DWORD playerType, DPID id) {
    PushRecord({.type = DPSYS_DESTROYPLAYERORGROUP, .playerType = playerType, .id = id});
}

void ScriptedSession::PushDestroyPlayer(DPID id) {
    PushDestroyPlayerOrGroup(DPPLAYERTYPE_PLAYER, id);
}

void ScriptedSession::PushDestroyGroup(DPID id) {
    PushDestroyPlayerOrGroup(DPPLAYERTYPE_GROUP, id);
}

void ScriptedSession::PushAddPlayerToGroup(DPID group, DPID player) {
    PushRecord({.type = DPSYS_ADDPLAYERTOGROUP, .group = group, .player = player});
}

void ScriptedSession::PushDeletePlayerFromGroup(DPID group, DPID player) {
    PushRecord({.type = DPSYS_DELETEPLAYERFROMGROUP, .group = group, .player = player});
}

void ScriptedSession::PushSessionLost() {
    PushRecord({.type = DPSYS_SESSIONLOST});
}

void ScriptedSession::PushSetPlayerOrGroupName(DWORD playerType, DPID id,
                                               std::optional<std::string> name) {
    PushRecord({.type = DPSYS_SETPLAYERORGROUPNAME, .playerType = playerType, .id = id},
               std::move(name));
}

void ScriptedSession::PushSetPlayerName(DPID id, std::string_view name) {
    PushSetPlayerOrGroupName(DPPLAYERTYPE_PLAYER, id, std::string(name));
}

void ScriptedSession::PushChat(DPID fromPlayer, DPID toPlayer, DPID toGroup,
                               std::optional<std::string> text) {
    // The sender travels in the record's id field, because the message itself comes from the
    // system. The receiving player appears twice: in the record, and as the addressee that Receive
    // reports through its "to" argument.
    PushRecord({.type = DPSYS_CHAT, .id = fromPlayer, .group = toGroup, .player = toPlayer},
               std::move(text), toPlayer);
}

void ScriptedSession::PushRaw(DPID from, DPID to, std::vector<std::uint8_t> bytes) {
    // With no record set, Size and LayOut pass these bytes on unchanged, so a test can deliver a
    // player's message or a malformed one.
    Enqueue({.from = from, .to = to, .raw = std::move(bytes)});
}

DWORD ScriptedSession::HeadMessageSize() const {
    // Returns 0 for an empty queue, but also for a raw message of no bytes, so 0 alone does not
    // prove that the queue is empty.
    return queue_.empty() ? 0 : queue_.front().Size();
}

// ---- Results and log ----

void ScriptedSession::SetResult(Op op, HRESULT hr) {
    // This result stays in force for later calls of the operation until it is set again. Results
    // queued by FailNext go first.
    setResults_[op] = hr;
}

void ScriptedSession::FailNext(Op op, HRESULT hr, int count) {
    // Appends to those already queued, so several calls build a sequence. A count of 0 or less
    // queues nothing.
    for (int i = 0; i < count; ++i) {
        nextResults_[op].push_back(hr);
    }
}

// Queued results are used up first, in order, then the lasting one applies, then DP_OK. After
// SetResult(Open, X) and FailNext(Open, Y, 2), two Opens yield Y and the third yields X. Each call
// consumes a queued result, so an operation must take its result exactly once per call.
HRESULT ScriptedSession::TakeResult(Op op) {
    auto next = nextResults_.find(op);
    if (next != nextResults_.end() && !next->second.empty()) {
        const HRESULT hr = next->second.front();
        next->second.pop_front();
        return hr;
    }
    auto set = setResults_.find(op);
    return set == setResults_.end() ? DP_OK : set->second;
}

SessionCall& ScriptedSession::Log(Op op, int instance) {
    SessionCall call;
    call.op = op;
    call.instance = instance;
    if (instance == 0) {
        // The flag is read before the current call has any effect. A first Release is therefore
        // logged as not after release, and a second one as after it.
        call.afterRelease = released_;
    } else if (instance <= static_cast<int>(handles_.size())) {
        call.afterRelease = handles_[static_cast<std::size_t>(instance - 1)]->released;
    }
    calls_.push_back(std::move(call));
    return calls_.back();
}

// Returns copies in call order, so the caller may keep them while more calls are logged.
std::vector<SessionCall> ScriptedSession::CallsOf(Op op) const {
    std::vector<SessionCall> out;
    for (const auto& call : calls_) {
        if (call.op == op) {
            out.push_back(call);
        }
    }
    return out;
}

std::size_t ScriptedSession::CountOf(Op op) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [op](const SessionCall& c) { return c.op == op; }));
}

std::vector<SessionCall> ScriptedSession::Actions() const {
    std::vector<SessionCall> out;
    for (const auto& call : calls_) {
        // Leaves out the calls a main loop makes while polling for messages, so a test can compare
        // the remaining sequence without depending on how often the loop ran.
        if (call.op != Op::GetMessageCount && call.op != Op::Receive &&
            call.op != Op::GetWakeupDescriptor) {
            out.push_back(call);
        }
    }
    return out;
}

// ---- Operations ----
// Each logs first; the enumerations' callbacks may call back into the session, so a logged call
// is completed through its index, never through a reference kept across a callback.

HRESULT ScriptedSession::DoEnumConnections(int instance, const GUID* application,
                                           LPDPENUMCONNECTIONSCALLBACK callback, void* context,
                                           DWORD flags) {
    // The index the new log entry will get, taken before Log appends it. The inner block ends the
    // life of the reference before any callback runs.
    const std::size_t at = calls_.size();
    {
        SessionCall& call = Log(Op::EnumConnections, instance);
        call.nullApplication = application == nullptr;
        call.connectionsCallback = callback;
        call.context = context;
        call.flags = flags;
        call.result = TakeResult(Op::EnumConnections);
    }
    const HRESULT hr = calls_[at].result;
    if (FAILED(hr) || !callback) {
        return FAILED(hr) ? hr : DPERR_INVALIDPARAMS;
    }
    // A callback may change the list of connections, so the loop runs over a copy. The data bytes
    // are copied again for each call, because the callback gets a writable pointer to them.
    const std::vector<ScriptedConnection> offered = connections;
    for (const auto& connection : offered) {
        CallbackName name(connection.name);
        std::vector<std::uint8_t> data = connection.data;
        // A callback that returns FALSE stops the enumeration, but that is no failure: the
        // scripted success is still returned.
        if (!callback(&connection.provider, data.data(), static_cast<DWORD>(data.size()),
                      name.get(), 0, context)) {
            break;
        }
    }
    return hr;
}

HRESULT ScriptedSession::DoInitializeConnection(int instance, void* connection, DWORD flags) {
    SessionCall& call = Log(Op::InitializeConnection, instance);
    call.pointer = connection;
    call.flags = flags;
    call.result = TakeResult(Op::InitializeConnection);
    return call.result;
}

HRESULT ScriptedSession::DoEnumSessions(int instance, DPSESSIONDESC2* sd, DWORD timeout,
                                        LPDPENUMSESSIONSCALLBACK2 callback, void* context,
                                        DWORD flags) {
    const std::size_t at = calls_.size();
    {
        SessionCall& call = Log(Op::EnumSessions, instance);
        call.timeout = timeout;
        call.sessionsCallback = callback;
        call.context = context;
        call.flags = flags;
        // The description is copied as a struct, whose name pointer still leads to the caller's
        // memory. The text is therefore copied separately, and that copy is the one to read later.
        if (sd) {
            call.sessionDesc = *sd;
            call.sessionName = TextOf(sd->lpszSessionNameA);
        }
        call.result = TakeResult(Op::EnumSessions);
    }
    const HRESULT hr = calls_[at].result;
    if (FAILED(hr) || !callback || !sd) {
        return FAILED(hr) ? hr : DPERR_INVALIDPARAMS;
    }
    // Taken out before the loop, since a callback could change the caller's description while
    // sessions are still being compared with it.
    const GUID application = sd->guidApplication;
    const std::vector<ScriptedSessionEntry> offered = sessions;
    // The callback gets a pointer to this variable and may change it, as the interface allows. The
    // value carries over to the next callback, but no waiting or repeating depends on it here.
    DWORD timeLeft = timeout;
    for (const auto& entry : offered) {
        if (!(entry.application == application)) {
            continue;
        }
        DPSESSIONDESC2 found{};
        found.dwSize = kDpSessionDescSize;
        found.guidInstance = entry.instance;
        found.guidApplication = entry.application;
        std::vector<char> name(entry.name.begin(), entry.name.end());
        name.push_back('\0');
        found.lpszSessionNameA = name.data();
        // Stopping early also skips the closing call below, so the callback is not told of a
        // timeout it did not wait for.
        if (!callback(&found, &timeLeft, 0, context)) {
            return hr;
        }
    }
    // Ends the enumeration with a null description and the timed-out flag, even when no session
    // matched. With three entries of which two match, the callback runs three times. Its answer is
    // ignored here, so asking to go on does not start another round.
    callback(nullptr, &timeLeft, DPESC_TIMEDOUT, context);
    return hr;
}

HRESULT ScriptedSession::DoOpen(int instance, DPSESSIONDESC2* sd, DWORD flags) {
    SessionCall& call = Log(Op::Open, instance);
    call.flags = flags;
    if (sd) {
        call.sessionDesc = *sd;
        call.sessionName = TextOf(sd->lpszSessionNameA);
    }
    call.result = TakeResult(Op::Open);
    // Joining needs a session whose instance is on the list; a null description counts as unknown.
    // The comparison with DPOPEN_JOIN is exact, so flags combined with it skip this check.
    if (SUCCEEDED(call.result) && flags == DPOPEN_JOIN) {
        const bool known = sd && std::any_of(sessions.begin(), sessions.end(),
                                             [sd](const ScriptedSessionEntry& e) {
                                                 return e.instance == sd->guidInstance;
                                             });
        if (!known) {
            call.result = DPERR_NOSESSIONS;
        }
    }
    // Tested again because the lookup above may have turned the success into DPERR_NOSESSIONS. A
    // failed Open leaves the open state and flags of an earlier one untouched.
    if (SUCCEEDED(call.result)) {
        opened = true;
        openFlags = flags;
    }
    return call.result;
}

HRESULT ScriptedSession::DoCreatePlayer(int instance, DPID* id, DPNAME* name, HANDLE event,
                                        void* data, DWORD dataSize, DWORD flags) {
    SessionCall& call = Log(Op::CreatePlayer, instance);
    RecordName(call, name);
    call.nullEvent = event == nullptr;
    call.nullData = data == nullptr;
    call.dataSize = dataSize;
    call.flags = flags;
    call.result = TakeResult(Op::CreatePlayer);
    if (SUCCEEDED(call.result)) {
        // A player of the session's creator is the host's, as the service marks it.
        const DPID created = opened && openFlags == DPOPEN_CREATE ? AddHostPlayer(call.shortName)
                                                                  : AddPlayer(call.shortName);
        call.player = created;
        if (id) {
            *id = created;
        }
    }
    return call.result;
}

HRESULT ScriptedSession::DoCreateGroup(int instance, DPID* id, DPNAME* name, void* data,
                                       DWORD dataSize, DWORD flags) {
    SessionCall& call = Log(Op::CreateGroup, instance);
    RecordName(call, name);
    call.nullData = data == nullptr;
    call.dataSize = dataSize;
    call.flags = flags;
    call.result = TakeResult(Op::CreateGroup);
    if (SUCCEEDED(call.result)) {
        const DPID created = AddGroup(call.shortName);
        call.group = created;
        if (id) {
            *id = created;
        }
        // The echo is queued during the call, so the program sees the new id from the call itself
        // before it can receive the message about it.
        if (echoOwnChanges) {
            PushCreateGroup(created, call.shortName);
        }
    }
    return call.result;
}

HRESULT ScriptedSession::DoDestroyGroup(int instance, DPID group) {
    SessionCall& call = Log(Op::DestroyGroup, instance);
    call.group = group;
    call.result = TakeResult(Op::DestroyGroup);
    if (SUCCEEDED(call.result)) {
        const ScriptedGroup* found = FindGroup(group);
        if (!found) {
            call.result = DPERR_INVALIDGROUP;
        } else {
            // The members must be copied before RemoveGroup, which destroys the list that "found"
            // points into; the echo below still needs them.
            const std::vector<DPID> members = found->members;
            RemoveGroup(group);
            if (echoOwnChanges) {
                // A group with members 4 and 7 gives three messages: the removal of 4, the removal
                // of 7, then the destruction of the group. The group's own message comes last, so
                // a receiver still knows the group while it handles the removals.
                for (DPID member : members) {
                    PushDeletePlayerFromGroup(group, member);
                }
                PushDestroyGroup(group);
            }
        }
    }
    return call.result;
}

HRESULT ScriptedSession::DoAddPlayerToGroup(int instance, DPID group, DPID player) {
    SessionCall& call = Log(Op::AddPlayerToGroup, instance);
    call.group = group;
    call.player = player;
    call.result = TakeResult(Op::AddPlayerToGroup);
    if (SUCCEEDED(call.result)) {
        // The group is checked before the player, so if both are unknown the error is the one for
        // the group. Adding a player who is already a member succeeds and is echoed again, though
        // Join keeps a single entry.
        if (!FindGroup(group)) {
            call.result = DPERR_INVALIDGROUP;
        } else if (!FindPlayer(player)) {
            call.result = DPERR_INVALIDPLAYER;
        } else {
            Join(group, player);
            if (echoOwnChanges) {
                PushAddPlayerToGroup(group, player);
            }
        }
    }
    return call.result;
}

HRESULT ScriptedSession::DoDeletePlayerFromGroup(int instance, DPID group, DPID player) {
    SessionCall& call = Log(Op::DeletePlayerFromGroup, instance);
    call.group = group;
    call.player = player;
    call.result = TakeResult(Op::DeletePlayerFromGroup);
    if (SUCCEEDED(call.result)) {
        const ScriptedGroup* found = FindGroup(group);
        if (!found) {
            call.result = DPERR_INVALIDGROUP;
        } else if (std::find(found->members.begin(), found->members.end(), player) ==
                   found->members.end()) {
            call.result = DPERR_INVALIDPLAYER;
        } else {
            Leave(group, player);
            if (echoOwnChanges) {
                PushDeletePlayerFromGroup(group, player);
            }
        }
    }
    return call.result;
}

// Serves the three enumerations of players and groups, told apart by "op". The group is used only
// for EnumGroupPlayers; the other two callers pass 0.
HRESULT ScriptedSession::DoEnumerate(int instance, Op op, DPID group, GUID* sessionInstance,
                                     LPDPENUMPLAYERSCALLBACK2 callback, void* context,
                                     DWORD flags) {
    const std::size_t at = calls_.size();
    {
        SessionCall& call = Log(op, instance);
        call.group = group;
        call.nullInstance = sessionInstance == nullptr;
        call.playersCallback = callback;
        call.context = context;
        call.flags = flags;
        call.result = TakeResult(op);
    }
    HRESULT hr = calls_[at].result;
    if (FAILED(hr)) {
        return hr;
    }
    // What to enumerate, copied first: a callback may change the table.
    std::vector<std::pair<DPID, std::string>> entries;
    DWORD type = DPPLAYERTYPE_PLAYER;
    if (op == Op::EnumGroups) {
        type = DPPLAYERTYPE_GROUP;
        for (const auto& g : groups_) {
            entries.emplace_back(g.id, g.name);
        }
    } else if (op == Op::EnumPlayers) {
        for (const auto& p : players_) {
            entries.emplace_back(p.id, p.name);
        }
    } else {
        // An unknown group is reported before a missing callback is. The error is also written to
        // the log entry, which until then holds the scripted success.
        const ScriptedGroup* found = FindGroup(group);
        if (!found) {
            calls_[at].result = DPERR_INVALIDGROUP;
            return DPERR_INVALIDGROUP;
        }
        for (DPID member : found->members) {
            const ScriptedPlayer* p = FindPlayer(member);
            entries.emplace_back(member, p ? p->name : std::string());
        }
    }
    if (!callback) {
        calls_[at].result = DPERR_INVALIDPARAMS;
        return DPERR_INVALIDPARAMS;
    }
    for (const auto& [id, text] : entries) {
        CallbackName name(text);
        // The name lives for this one call. The loop variable refers to the copied entries, so a
        // callback may add, rename or remove players without disturbing the loop, and entries it
        // removes are still reported.
        if (!callback(id, type, name.get(), 0, context)) {
            break;
        }
    }
    return hr;
}

HRESULT ScriptedSession::DoSetPlayerName(int instance, DPID player, DPNAME* name, DWORD flags) {
    SessionCall& call = Log(Op::SetPlayerName, instance);
    call.player = player;
    RecordName(call, name);
    call.flags = flags;
    call.result = TakeResult(Op::SetPlayerName);
    if (SUCCEEDED(call.result)) {
        if (!FindPlayer(player)) {
            call.result = DPERR_INVALIDPLAYER;
        } else {
            // Stores the short name, as creation does. The rename precedes the echo, so a program
            // that handles the message and asks for the name gets the new one.
            RenamePlayer(player, call.shortName);
            if (echoOwnChanges) {
                PushSetPlayerName(player, call.shortName);
            }
        }
    }
    return call.result;
}

HRESULT ScriptedSession::DoSendChatMessage(int instance, DPID from, DPID to, DWORD flags,
                                           DPCHAT* chat) {
    SessionCall& call = Log(Op::SendChatMessage, instance);
    call.from = from;
    call.to = to;
    call.flags = flags;
    // Only logs the line: neither sender nor receiver is looked up, and nothing is queued, even
    // with echoOwnChanges set. A test that wants the line to come back uses PushChat.
    if (chat) {
        call.chatSize = chat->dwSize;
        call.chatFlags = chat->dwFlags;
        call.message = TextOf(chat->lpszMessageA);
    }
    call.result = TakeResult(Op::SendChatMessage);
    return call.result;
}

HRESULT ScriptedSession::DoGetMessageCount(int instance, DPID player, DWORD* count) {
    SessionCall& call = Log(Op::GetMessageCount, instance);
    call.player = player;
    call.result = TakeResult(Op::GetMessageCount);
    // Counts the whole queue, whichever player is asked about. On failure the caller's count is
    // left as it was.
    if (SUCCEEDED(call.result) && count) {
        *count = static_cast<DWORD>(queue_.size());
    }
    return call.result;
}

HRESULT ScriptedSession::DoReceive(int instance, DPID* from, DPID* to, DWORD flags, void* data,
                                   DWORD* size) {
    SessionCall& call = Log(Op::Receive, instance);
    call.flags = flags;
    call.pointer = data;
    // Logs the buffer size as the caller gave it, before the code below overwrites it with the
    // size needed.
    call.size = size ? *size : 0;
    call.result = TakeResult(Op::Receive);
    // A scripted failure leaves the queue and the caller's size alone, so the same message can be
    // received by the next call.
    if (FAILED(call.result)) {
        return call.result;
    }
    if (!size) {
        return call.result = DPERR_INVALIDPARAMS;
    }
    if (queue_.empty()) {
        return call.result = DPERR_NOMESSAGES;
    }
    const QueuedMessage& head = queue_.front();
    const DWORD needed = head.Size();
    // A null buffer is how a caller asks for the size. For a message of 40 bytes and a buffer of
    // 32, the call sets the size to 40 and keeps the message at the head, so a second call with 40
    // bytes gets it. Each of the two calls takes its own scripted result.
    if (!data || *size < needed) {
        *size = needed;
        return call.result = DPERR_BUFFERTOOSMALL;
    }
    head.LayOut(data);
    if (from) {
        *from = head.from;
    }
    if (to) {
        *to = head.to;
    }
    *size = needed;
    // Removed last, because "head" refers to this very element and is read up to here.
    queue_.pop_front();
    return call.result;
}

HRESULT ScriptedSession::DoGetPlayerName(int instance, DPID player, void* data, DWORD* size) {
    SessionCall& call = Log(Op::GetPlayerName, instance);
    call.player = player;
    call.pointer = data;
    call.size = size ? *size : 0;
    call.result = TakeResult(Op::GetPlayerName);
    if (FAILED(call.result)) {
        return call.result;
    }
    // The player is looked up before the size pointer is checked, so an unknown id gives
    // DPERR_INVALIDPLAYER even if no size is passed.
    const ScriptedPlayer* found = FindPlayer(player);
    if (!found) {
        return call.result = DPERR_INVALIDPLAYER;
    }
    if (!size) {
        return call.result = DPERR_INVALIDPARAMS;
    }
    const DWORD needed = parlix::records::NameRecordSize(found->name);
    // Works like Receive: a missing or small buffer reports the size needed, and the caller tries
    // again. Nothing is used up, so the name can be fetched any number of times.
    if (!data || *size < needed) {
        *size = needed;
        return call.result = DPERR_BUFFERTOOSMALL;
    }
    parlix::records::LayOutNameRecord(found->name, data);
    *size = needed;
    return call.result;
}

HRESULT ScriptedSession::DoGetPlayerFlags(int instance, DPID player, DWORD* flags) {
    SessionCall& call = Log(Op::GetPlayerFlags, instance);
    call.player = player;
    call.result = TakeResult(Op::GetPlayerFlags);
    if (FAILED(call.result)) {
        return call.result;
    }
    const ScriptedPlayer* found = FindPlayer(player);
    if (!found) {
        return call.result = DPERR_INVALIDPLAYER;
    }
    if (!flags) {
        return call.result = DPERR_INVALIDPARAMS;
    }
    *flags = found->flags;
    return call.result;
}

int ScriptedSession::DoGetWakeupDescriptor(int instance) {
    // Takes no scripted result, because the function returns a descriptor and not an HRESULT.
    // SetResult and FailNext have no effect on this operation.
    Log(Op::GetWakeupDescriptor, instance);
    return wakeupDescriptor;
}

ULONG ScriptedSession::DoRelease(int instance) {
    SessionCall& call = Log(Op::Release, instance);
    call.result = TakeResult(Op::Release);
    // Counts every release, repeated ones too. No object is destroyed here; handles stay in the
    // list so that later calls on them can still be logged.
    ++releases;
    if (instance == 0) {
        released_ = true;
    } else if (instance <= static_cast<int>(handles_.size())) {
        handles_[static_cast<std::size_t>(instance - 1)]->released = true;
    }
    return 0;
}

HRESULT ScriptedSession::EnumConnections(const GUID* a, LPDPENUMCONNECTIONSCALLBACK cb, void* ctx,
                                         DWORD f) {
    return DoEnumConnections(0, a, cb, ctx, f);
}
HRESULT ScriptedSession::InitializeConnection(void* c, DWORD f) {
    return DoInitializeConnection(0, c, f);
}
HRESULT ScriptedSession::EnumSessions(DPSESSIONDESC2* sd, DWORD t, LPDPENUMSESSIONSCALLBACK2 cb,
                                      void* ctx, DWORD f) {
    return DoEnumSessions(0, sd, t, cb, ctx, f);
}
HRESULT ScriptedSession::Open(DPSESSIONDESC2* sd, DWORD f) {
    return DoOpen(0, sd, f);
}
HRESULT ScriptedSession::CreatePlayer(DPID* id, DPNAME* n, HANDLE e, void* d, DWORD ds, DWORD f) {
    return DoCreatePlayer(0, id, n, e, d, ds, f);
}
HRESULT ScriptedSession::CreateGroup(DPID* id, DPNAME* n, void* d, DWORD ds, DWORD f) {
    return DoCreateGroup(0, id, n, d, ds, f);
}
HRESULT ScriptedSession::DestroyGroup(DPID g) {
    return DoDestroyGroup(0, g);
}
HRESULT ScriptedSession::AddPlayerToGroup(DPID g, DPID p) {
    return DoAddPlayerToGroup(0, g, p);
}
HRESULT ScriptedSession::DeletePlayerFromGroup(DPID g, DPID p) {
    return DoDeletePlayerFromGroup(0, g, p);
}
HRESULT ScriptedSession::EnumGroups(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx, DWORD f) {
    return DoEnumerate(0, Op::EnumGroups, 0, i, cb, ctx, f);
}
HRESULT ScriptedSession::EnumPlayers(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx, DWORD f) {
    return DoEnumerate(0, Op::EnumPlayers, 0, i, cb, ctx, f);
}
HRESULT ScriptedSession::EnumGroupPlayers(DPID g, GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* ctx,
                                          DWORD f) {
    return DoEnumerate(0, Op::EnumGroupPlayers, g, i, cb, ctx, f);
}
HRESULT ScriptedSession::SetPlayerName(DPID p, DPNAME* n, DWORD f) {
    return DoSetPlayerName(0, p, n, f);
}
HRESULT ScriptedSession::SendChatMessage(DPID from, DPID to, DWORD f, DPCHAT* c) {
    return DoSendChatMessage(0, from, to, f, c);
}
HRESULT ScriptedSession::GetMessageCount(DPID p, DWORD* c) {
    return DoGetMessageCount(0, p, c);
}
HRESULT ScriptedSession::Receive(DPID* from, DPID* to, DWORD f, void* d, DWORD* s) {
    return DoReceive(0, from, to, f, d, s);
}
HRESULT ScriptedSession::GetPlayerName(DPID p, void* d, DWORD* s) {
    return DoGetPlayerName(0, p, d, s);
}
HRESULT ScriptedSession::GetPlayerFlags(DPID p, DWORD* f) {
    return DoGetPlayerFlags(0, p, f);
}
int ScriptedSession::GetWakeupDescriptor() {
    return DoGetWakeupDescriptor(0);
}
ULONG ScriptedSession::Release() {
    return DoRelease(0);
}

}  // namespace doubles

// The COM stand-ins the programs' core calls; here they hand out the installed scripted session.
HRESULT CoInitialize(void* /*pvReserved*/) {
    doubles::ScriptedSession* session = doubles::ScriptedSession::Current();
    if (!session) {
        return S_OK;
    }
    // The entry is built here rather than by Log, as the call belongs to no instance. With no
    // session installed, the call succeeds and leaves no trace.
    doubles::SessionCall call;
    call.op = doubles::Op::CoInitialize;
    call.result = session->TakeResult(doubles::Op::CoInitialize);
    session->LogCreation(call);
    return call.result;
}

HRESULT CoCreateInstance(const CLSID& rclsid, void* pUnkOuter, DWORD dwClsContext, const IID& riid,
                         void** ppv) {
    if (ppv) {
        *ppv = nullptr;
    }
    doubles::ScriptedSession* session = doubles::ScriptedSession::Current();
    if (!session) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    doubles::SessionCall call;
    call.op = doubles::Op::CoCreateInstance;
    // The entry has no fields of its own for these arguments: the class context is logged as the
    // size, and whether the outer object was null as nullData.
    call.size = dwClsContext;
    call.nullData = pUnkOuter == nullptr;
    call.rightClass = rclsid == CLSID_DirectPlay && riid == IID_IDirectPlay4A;
    call.result = session->TakeResult(doubles::Op::CoCreateInstance);
    // The checks below apply only while the result is still a success, so a scripted failure is
    // returned as it is, even for a wrong class or a null output pointer.
    if (SUCCEEDED(call.result) && !call.rightClass) {
        call.result = E_NOINTERFACE;
    }
    if (SUCCEEDED(call.result) && !ppv) {
        call.result = E_FAIL;
    }
    if (SUCCEEDED(call.result)) {
        // A handle is made only once nothing can fail any more, so failed attempts use up no
        // instance number. MakeHandle has just raised handlesMade, which makes it the number of
        // this handle: after two successful creations the second is logged as instance 2.
        IDirectPlay4A* handle = session->MakeHandle();
        *ppv = handle;
        call.instance = session->handlesMade;
    }
    session->LogCreation(call);
    return call.result;
}
