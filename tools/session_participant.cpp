#include "tools/session_participant.h"

#include "session/host_moderation.h"
#include "session/session_details.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/application_identity.h"
#include "records/delivered_record.h"
#include "tools/system_message_event.h"

namespace parlix::cli {
namespace {

constexpr DWORD kAllClassContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// Sizes the service writes into the receive buffer are in bytes; the buffer is kept in aligned
// elements.
void GrowTo(std::vector<std::max_align_t>& buffer, DWORD bytes) {
    const std::size_t elements = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (elements > buffer.size()) {
        buffer.resize(elements);
    }
}

DWORD ByteSize(const std::vector<std::max_align_t>& buffer) {
    return static_cast<DWORD>(buffer.size() * sizeof(std::max_align_t));
}

struct ConnectionSearch {
    std::vector<std::byte> data;
    bool found = false;
};

BOOL TakeTcpIpConnection(const GUID*, void* connection, DWORD connectionSize, const DPNAME* name,
                         DWORD, void* context) {
    auto* search = static_cast<ConnectionSearch*>(context);
    if (name == nullptr || name->lpszShortNameA == nullptr ||
        std::strcmp(name->lpszShortNameA, kConnectionName) != 0) {
        return TRUE;
    }
    const auto* bytes = static_cast<const std::byte*>(connection);
    search->data.assign(bytes, bytes + connectionSize);
    search->found = true;
    return FALSE;
}

struct SessionSearch {
    std::vector<FoundSession> found;
    bool firstOnly;
    parlix::session::SessionDetails* details;
};

BOOL CollectSession(const DPSESSIONDESC2* description, DWORD*, DWORD, void* context) {
    auto* search = static_cast<SessionSearch*>(context);
    if (description == nullptr) {
        return FALSE;  // the time-out call: the search is over
    }
    for (const FoundSession& known : search->found) {
        if (known.instance == description->guidInstance) {
            return TRUE;
        }
    }
    search->found.push_back(
        {description->guidInstance,
         description->lpszSessionNameA ? description->lpszSessionNameA : "",
         description->dwMaxPlayers, description->dwCurrentPlayers,
         search->details ? search->details->FoundAt(description->guidInstance) : std::string(),
         search->details ? search->details->CertificateFingerprint(description->guidInstance)
                         : std::string()});
    return search->firstOnly ? FALSE : TRUE;
}

struct EntryList {
    std::vector<std::pair<DPID, std::string>> entries;
};

BOOL CollectEntry(DPID id, DWORD, const DPNAME* name, DWORD, void* context) {
    auto* list = static_cast<EntryList*>(context);
    std::string text;
    if (name != nullptr && name->lpszShortNameA != nullptr) {
        text = name->lpszShortNameA;
    }
    list->entries.emplace_back(id, std::move(text));
    return TRUE;
}

DPNAME NameRecord(std::string& text) {
    return DPNAME{kDpNameSize, 0, text.data(), text.data()};
}

std::string ResultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

}  // namespace

std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

ServicePtr StartService() {
    CoInitialize(nullptr);
    void* object = nullptr;
    const HRESULT created =
        CoCreateInstance(CLSID_DirectPlay, nullptr, kAllClassContexts, IID_IDirectPlay4A, &object);
    if (FAILED(created) || object == nullptr) {
        throw StartError(kExitServiceFailure,
                         "the session service could not be created (" + ResultText(created) + ")");
    }
    ServicePtr service(static_cast<IDirectPlay4A*>(object));

    ConnectionSearch search;
    service->EnumConnections(nullptr, TakeTcpIpConnection, &search, 0);
    if (!search.found) {
        throw StartError(kExitServiceFailure,
                         std::string("the session service offers no \"") + kConnectionName + "\"");
    }
    const HRESULT initialised = service->InitializeConnection(search.data.data(), 0);
    if (FAILED(initialised)) {
        throw StartError(kExitServiceFailure, "the TCP/IP connection could not be initialised (" +
                                                  ResultText(initialised) + ")");
    }
    return service;
}

std::vector<FoundSession> FindSessions(IDirectPlay4A& service, DWORD timeoutMs, bool firstOnly) {
    DPSESSIONDESC2 description{};
    description.dwSize = kDpSessionDescSize;
    description.guidApplication = kApplicationGuid;
    SessionSearch search{{}, firstOnly, parlix::session::QuerySessionDetails(&service)};
    service.EnumSessions(&description, timeoutMs, CollectSession, &search,
                         DPENUMSESSIONS_AVAILABLE);
    return std::move(search.found);
}

Event SessionFoundEvent(const FoundSession& session) {
    Event event = MakeEvent("session");
    event["session"] = session.name;
    event["instance"] = GuidText(session.instance);
    event["players"] = session.currentPlayers;
    event["max_players"] = session.maxPlayers;
    event["address"] = session.address;
    event["fingerprint"] = session.fingerprint;
    return event;
}

SessionParticipant SessionParticipant::Host(ServicePtr service, const std::string& playerName,
                                            DWORD maxPlayers) {
    SessionParticipant participant(std::move(service), true);
    IDirectPlay4A& session = *participant.service_;

    std::string sessionName = kSessionName;
    DPSESSIONDESC2 description{};
    description.dwSize = kDpSessionDescSize;
    description.guidApplication = kApplicationGuid;
    description.dwMaxPlayers = maxPlayers;
    description.lpszSessionNameA = sessionName.data();
    const HRESULT opened = session.Open(&description, DPOPEN_CREATE);
    if (FAILED(opened)) {
        throw StartError(kExitRefused,
                         "the session could not be opened (" + ResultText(opened) + ")");
    }
    participant.sessionName_ = sessionName;
    participant.sessionInstance_ = description.guidInstance;
    if (auto* details = parlix::session::QuerySessionDetails(participant.service_.get())) {
        participant.fingerprint_ = details->CertificateFingerprint(description.guidInstance);
    }

    std::string rootName = kRootChannelName;
    DPNAME rootRecord = NameRecord(rootName);
    DPID root = 0;
    const HRESULT grouped = session.CreateGroup(&root, &rootRecord, nullptr, 0, 0);
    if (FAILED(grouped)) {
        throw StartError(kExitRefused,
                         "the root channel could not be created (" + ResultText(grouped) + ")");
    }
    participant.CreateAndEnterPlayer(playerName);
    return participant;
}

SessionParticipant SessionParticipant::Join(ServicePtr service, const FoundSession& found,
                                            const std::string& playerName) {
    SessionParticipant participant(std::move(service), false);
    DPSESSIONDESC2 description{};
    description.dwSize = kDpSessionDescSize;
    description.guidApplication = kApplicationGuid;
    description.guidInstance = found.instance;
    const HRESULT opened = participant.service_->Open(&description, DPOPEN_JOIN);
    if (FAILED(opened)) {
        // The service's words for what failed; the code where it has none.
        auto* details = parlix::session::QuerySessionDetails(participant.service_.get());
        std::string why = details ? details->JoinFailure() : std::string();
        if (why.empty()) {
            why = "the join was refused (" + ResultText(opened) + ")";
        }
        throw StartError(kExitRefused, "cannot join the session at " + found.address + ": " + why);
    }
    participant.sessionName_ = found.name;
    participant.sessionInstance_ = found.instance;
    participant.fingerprint_ = found.fingerprint;
    participant.CreateAndEnterPlayer(playerName);
    return participant;
}

// The programs' last start-up steps: the player, then the channel the session lists first.
void SessionParticipant::CreateAndEnterPlayer(const std::string& playerName) {
    std::string name = playerName;
    DPNAME record = NameRecord(name);
    const HRESULT created = service_->CreatePlayer(&localPlayer_, &record, nullptr, nullptr, 0, 0);
    if (FAILED(created)) {
        throw StartError(kExitRefused,
                         "the player could not be created (" + ResultText(created) + ")");
    }
    localName_ = playerName;

    const std::vector<Entry> groups = ListGroups();
    if (groups.empty()) {
        return;  // a session without channels: the participant starts in none
    }
    const HRESULT added = service_->AddPlayerToGroup(groups.front().id, localPlayer_);
    if (FAILED(added)) {
        throw StartError(kExitRefused, "the player could not enter channel \"" +
                                           groups.front().name + "\" (" + ResultText(added) + ")");
    }
    currentChannel_ = groups.front().id;
}

Event SessionParticipant::JoinedEvent() const {
    Event event = MakeEvent("joined");
    event["session"] = sessionName_;
    event["player"] = localPlayer_;
    event["name"] = localName_;
    event["channel"] = currentChannel_;
    // Open writes a new session's instance back for its host; a joiner knows the one it found.
    if (!(sessionInstance_ == GUID{})) {
        event["instance"] = GuidText(sessionInstance_);
    }
    event["host"] = isHost_;
    if (!fingerprint_.empty()) {
        event["fingerprint"] = fingerprint_;
    }
    return event;
}

std::vector<SessionParticipant::Entry> SessionParticipant::ListGroups() {
    EntryList list;
    service_->EnumGroups(nullptr, CollectEntry, &list, 0);
    std::vector<Entry> groups;
    for (auto& [id, name] : list.entries) {
        groups.push_back({id, std::move(name)});
    }
    return groups;
}

std::vector<SessionParticipant::Entry> SessionParticipant::ListPlayers() {
    EntryList list;
    service_->EnumPlayers(nullptr, CollectEntry, &list, 0);
    std::vector<Entry> players;
    for (auto& [id, name] : list.entries) {
        players.push_back({id, std::move(name)});
    }
    return players;
}

std::optional<std::string> SessionParticipant::PlayerName(DPID id) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = ByteSize(nameBuffer_);
        const HRESULT result =
            service_->GetPlayerName(id, nameBuffer_.empty() ? nullptr : nameBuffer_.data(), &size);
        if (result == DPERR_BUFFERTOOSMALL) {
            GrowTo(nameBuffer_, size);
            continue;
        }
        if (FAILED(result)) {
            return std::nullopt;
        }
        const records::DeliveredRecord delivered(nameBuffer_.data(), size);
        const std::optional<DPNAME> name = delivered.Read<DPNAME>();
        if (!name) {
            return std::nullopt;
        }
        const std::optional<std::string_view> shortName = delivered.Text(name->lpszShortNameA);
        if (!shortName) {
            return std::nullopt;
        }
        return std::string(*shortName);
    }
    return std::nullopt;
}

SessionParticipant::Received SessionParticipant::ReceiveOne() {
    // A message longer than the buffer is kept by the service; one regrowth then takes it. The
    // bound only guards against a service that keeps asking for more.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DPID from = 0;
        DPID to = 0;
        DWORD size = ByteSize(receiveBuffer_);
        const HRESULT result =
            service_->Receive(&from, &to, DPRECEIVE_ALL,
                              receiveBuffer_.empty() ? nullptr : receiveBuffer_.data(), &size);
        if (result == DPERR_BUFFERTOOSMALL) {
            GrowTo(receiveBuffer_, size);
            continue;
        }
        if (result == DPERR_NOMESSAGES) {
            return {ReceiveOutcome::Empty, {}};
        }
        if (FAILED(result)) {
            return {ReceiveOutcome::Failed, {}};
        }
        if (from != DPID_SYSMSG) {
            return {ReceiveOutcome::Ignored, {}};  // only system messages carry this chat
        }
        Event event = SystemMessageEvent(records::DeliveredRecord(receiveBuffer_.data(), size),
                                         [this](DPID id) { return PlayerName(id); });
        if (event.is_null()) {
            return {ReceiveOutcome::Ignored, {}};
        }
        Observe(event);
        return {ReceiveOutcome::Event, std::move(event)};
    }
    return {ReceiveOutcome::Failed, {}};
}

// What the participant keeps track of itself follows from the events it writes.
void SessionParticipant::Observe(const Event& event) {
    const std::string& name = event["event"].get_ref<const std::string&>();
    if (name == "session_lost") {
        sessionLost_ = true;
    } else if (name == "group_destroyed" && event["group"] == currentChannel_) {
        // The service removes every member before the group goes: the participant is in none.
        currentChannel_ = 0;
    } else if (name == "renamed" && event["player"] == localPlayer_) {
        localName_ = event["name"];
    }
}

std::optional<Event> SessionParticipant::Execute(const Command& command) {
    const auto hostOnly = [this](const char* what) -> std::optional<Event> {
        if (isHost_) {
            return std::nullopt;
        }
        return ErrorEvent(std::string("only the host can ") + what);
    };
    switch (command.verb) {
        case Verb::Say:
            if (currentChannel_ == 0) {
                return ErrorEvent("say: not in a channel");
            }
            return Say(command.argument, currentChannel_);
        case Verb::All:
            if (auto refused = hostOnly("send to every player")) {
                return refused;
            }
            return Say(command.argument, DPID_ALLPLAYERS);
        case Verb::Join:
            return JoinChannel(command.argument);
        case Verb::Name:
            return Rename(command.argument);
        case Verb::Add:
            if (auto refused = hostOnly("add channels")) {
                return refused;
            }
            return AddChannel(command.argument);
        case Verb::Delete:
            if (auto refused = hostOnly("delete channels")) {
                return refused;
            }
            return DeleteChannel(command.argument);
        case Verb::Kick:
            if (auto refused = hostOnly("kick players")) {
                return refused;
            }
            return Expel(command.argument, false);
        case Verb::Ban:
            if (auto refused = hostOnly("ban players")) {
                return refused;
            }
            return Expel(command.argument, true, command.wholeSlash48);
        case Verb::Players: {
            Event event = MakeEvent("players");
            event["players"] = Event::array();
            for (const Entry& player : ListPlayers()) {
                event["players"].push_back({{"player", player.id}, {"name", player.name}});
            }
            return event;
        }
        case Verb::Channels: {
            Event event = MakeEvent("channels");
            event["channels"] = Event::array();
            for (const Entry& group : ListGroups()) {
                event["channels"].push_back({{"group", group.id}, {"name", group.name}});
            }
            return event;
        }
        case Verb::Quit:
            break;
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::Say(std::string text, DPID to) {
    DPCHAT chat{kDpChatSize, 0, text.data()};
    const HRESULT sent = service_->SendChatMessage(localPlayer_, to, 0, &chat);
    if (FAILED(sent)) {
        return ErrorEvent("the chat line was refused (" + ResultText(sent) + ")");
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::JoinChannel(const std::string& channelName) {
    std::optional<DPID> target;
    for (const Entry& group : ListGroups()) {
        if (group.name == channelName) {
            target = group.id;  // the first of equal names, as in the programs
            break;
        }
    }
    if (!target) {
        return ErrorEvent("join: no channel \"" + channelName + "\"");
    }
    if (currentChannel_ != 0 &&
        SUCCEEDED(service_->DeletePlayerFromGroup(currentChannel_, localPlayer_))) {
        currentChannel_ = 0;
    }
    const HRESULT added = service_->AddPlayerToGroup(*target, localPlayer_);
    if (FAILED(added)) {
        return ErrorEvent("join: channel \"" + channelName + "\" refused the player (" +
                          ResultText(added) + ")");
    }
    currentChannel_ = *target;
    return std::nullopt;
}

std::optional<Event> SessionParticipant::Rename(std::string newName) {
    DPNAME record = NameRecord(newName);
    const HRESULT renamed = service_->SetPlayerName(localPlayer_, &record, 0);
    if (FAILED(renamed)) {
        return ErrorEvent("name: the new name was refused (" + ResultText(renamed) + ")");
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::AddChannel(std::string channelName) {
    DPNAME record = NameRecord(channelName);
    DPID group = 0;
    const HRESULT created = service_->CreateGroup(&group, &record, nullptr, 0, 0);
    if (FAILED(created)) {
        return ErrorEvent("add: could not create channel \"" + channelName + "\" (" +
                          ResultText(created) + ")");
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::DeleteChannel(const std::string& channelName) {
    const std::vector<Entry> groups = ListGroups();
    // The root channel is the first the session lists; it is known by its name, so a channel
    // that bears the same name is kept as well.
    if (!groups.empty() && groups.front().name == channelName) {
        return ErrorEvent("delete: the root channel \"" + channelName + "\" cannot be deleted");
    }
    for (const Entry& group : groups) {
        if (group.name != channelName) {
            continue;
        }
        const HRESULT destroyed = service_->DestroyGroup(group.id);
        if (FAILED(destroyed)) {
            return ErrorEvent("delete: channel \"" + channelName + "\" could not be deleted (" +
                              ResultText(destroyed) + ")");
        }
        return std::nullopt;
    }
    return ErrorEvent("delete: no channel \"" + channelName + "\"");
}

std::optional<Event> SessionParticipant::Expel(const std::string& playerName, bool ban,
                                               bool wholeSlash48) {
    const char* verb = ban ? "ban" : "kick";
    session::HostModeration* moderation = session::QueryHostModeration(service_.get());
    if (moderation == nullptr) {
        return ErrorEvent(std::string(verb) + ": this session service cannot remove players");
    }
    for (const Entry& player : ListPlayers()) {
        if (player.name != playerName) {
            continue;
        }
        if (player.id == localPlayer_) {
            return ErrorEvent(std::string(verb) + ": the host's own player stays");
        }
        // The first of that name, as everywhere names are looked up.
        const HRESULT removed = !ban           ? moderation->KickPlayer(player.id)
                                : wholeSlash48 ? moderation->BanPlayerSlash48(player.id)
                                               : moderation->BanPlayer(player.id);
        if (removed == DPERR_INVALIDPARAMS && wholeSlash48) {
            return ErrorEvent("ban: player \"" + playerName +
                              "\" is connected over IPv4, which has no /48; ban its address with "
                              "\"ban NAME\"");
        }
        if (FAILED(removed)) {
            return ErrorEvent(std::string(verb) + ": player \"" + playerName +
                              "\" could not be removed (" + ResultText(removed) + ")");
        }
        return std::nullopt;
    }
    return ErrorEvent(std::string(verb) + ": no player \"" + playerName + "\"");
}

}  // namespace parlix::cli
