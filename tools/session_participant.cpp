/*
 * Connects the command line to the session service: it starts the service, finds sessions, and
 * hosts or joins one to produce a participant that owns the service. From then on Execute turns
 * commands into service calls, while ReceiveOne takes the session's events, converts them to JSON
 * and lets Observe update the participant's own state from them. Commands that succeed usually
 * return nothing, and failures come back as error events. Only start-up failures are thrown, as
 * StartError with an exit code.
 */
#include "tools/session_participant.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "session/service/take_part.h"
#include "session/settings/settings.h"
#include "tools/session_event_json.h"

namespace parlix::cli {
namespace {

using session::StartFailure;
using session::StartStep;

// Shows the bits of the signed result as eight hex digits: -2147024809 becomes 0x80070057. That is
// 10 characters and the terminator, which fits the 16 bytes.
std::string ResultText(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Starts with a space so that it can be appended directly to a sentence.
std::string Code(const session::Error& error) {
    return " (" + ResultText(error.result) + ")";
}

// The start-up steps after the session is open, which hosting and joining share.
std::string EnterFailure(const StartFailure& failure) {
    switch (failure.step) {
        case StartStep::RootChannel:
            return "the root channel could not be created" + Code(failure.error);
        case StartStep::Player:
            return "the player could not be created" + Code(failure.error);
        case StartStep::Channel:
            return "the player could not enter channel \"" + failure.channel + "\"" +
                   Code(failure.error);
        // Open leaves the switch for the general message below. With no default label, a compiler
        // can warn when a new step is not handled here.
        case StartStep::Open:
            break;
    }
    return "the session could not be opened" + Code(failure.error);
}

}  // namespace

// Writes the braced form, 38 characters plus the terminator, into 40 bytes. Data1 is cast to match
// %X; the smaller fields are promoted to int by the call itself.
std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

ServicePtr StartService() {
    const session::SettingsResult read = session::ReadSettings();
    if (!read.settings) {
        session::ReportSettingsError(read);
        return nullptr;
    }
    return std::make_unique<session::Service>(*read.settings);
}

std::vector<session::FoundSession> FindSessions(session::Service* service, DWORD timeoutMs,
                                                bool firstOnly) {
    if (service == nullptr) {
        return {};
    }
    // The callback answers whether to go on searching: with firstOnly it says no at the first
    // session, otherwise the search uses its whole time-out.
    return session::FindJoinableSessions(
        *service, std::chrono::milliseconds(timeoutMs),
        [firstOnly](const session::FoundSession&) { return !firstOnly; });
}

Event SessionFoundEvent(const session::FoundSession& session) {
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
    if (service == nullptr) {
        // Malformed settings: hosting is refused as the platform's Open refuses it.
        throw StartError(kExitRefused, "the session could not be opened (" +
                                           ResultText(DPERR_INVALIDPARAMS) + ")");
    }
    // The participant owns the service from here on, so the parameter is empty and the calls below
    // go through service_. If start-up throws, the participant is destroyed and takes the service
    // with it.
    SessionParticipant participant(std::move(service), true);
    const session::StartResult started =
        session::HostAndEnter(*participant.service_, playerName, maxPlayers);
    if (const auto* failure = std::get_if<StartFailure>(&started)) {
        throw StartError(kExitRefused, EnterFailure(*failure));
    }
    // Reached only when start-up succeeded, so the variant holds a Participation and std::get
    // cannot throw.
    participant.Enter(std::get<session::Participation>(started), playerName);
    return participant;
}

SessionParticipant SessionParticipant::Join(ServicePtr service, const session::FoundSession& found,
                                            const std::string& playerName) {
    // The service must not be null, since it is dereferenced just below. FindSessions returns
    // nothing without a service, so a session found through it implies that there is one.
    SessionParticipant participant(std::move(service), false);
    const session::StartResult started =
        session::JoinAndEnter(*participant.service_, found, playerName);
    if (const auto* failure = std::get_if<StartFailure>(&started)) {
        // Past the Open step the session itself was reached, so the message names the later step
        // that failed instead of the address.
        if (failure->step != StartStep::Open) {
            throw StartError(kExitRefused, EnterFailure(*failure));
        }
        // The service's words for what failed; the code where it has none.
        std::string why = failure->error.words;
        // With words, the message ends in them; without, it reads "cannot join the session at
        // ADDRESS: the join was refused (0x...)".
        if (why.empty()) {
            why = "the join was refused" + Code(failure->error);
        }
        throw StartError(kExitRefused, "cannot join the session at " + found.address + ": " + why);
    }
    participant.Enter(std::get<session::Participation>(started), playerName);
    return participant;
}

// Where start-up left the participant, hosting or joining alike (a joiner's open session is the
// one its search found).
void SessionParticipant::Enter(const session::Participation& entered,
                               const std::string& playerName) {
    sessionName_ = entered.session.name;
    sessionInstance_ = entered.session.instance;
    fingerprint_ = entered.session.fingerprint;
    localPlayer_ = entered.player;
    // The name that was asked for; a later PlayerRenamed event for this player replaces it in
    // Observe.
    localName_ = playerName;
    currentChannel_ = entered.channel;
}

// Reports the fields as they are at the time of the call, so it should be called before events or
// commands change the name or channel. "instance" and "fingerprint" are left out when they are not
// set, so readers must treat both as optional.
Event SessionParticipant::JoinedEvent() const {
    Event event = MakeEvent("joined");
    event["session"] = sessionName_;
    event["player"] = localPlayer_;
    event["name"] = localName_;
    event["channel"] = currentChannel_;
    if (!(sessionInstance_ == GUID{})) {
        event["instance"] = GuidText(sessionInstance_);
    }
    event["host"] = isHost_;
    if (!fingerprint_.empty()) {
        event["fingerprint"] = fingerprint_;
    }
    return event;
}

std::optional<Event> SessionParticipant::ReceiveOne() {
    std::optional<session::Event> next = service_->NextEvent();
    if (!next) {
        return std::nullopt;
    }
    // The sender's name is looked up now, when the event is taken, not when it happened. The
    // lambda holds this only for the duration of the call.
    Event event = SessionEventJson(*next, [this](DPID id) { return service_->PlayerName(id); });
    Observe(*next);
    return event;
}

// What the participant keeps track of itself follows from the events it writes.
void SessionParticipant::Observe(const session::Event& event) {
    if (const auto* lost = std::get_if<session::event::SessionLost>(&event)) {
        sessionLost_ = true;
        lostReason_ = lost->reason;
    } else if (const auto* destroyed = std::get_if<session::event::GroupDestroyed>(&event)) {
        // The service removes every member before the group goes: the participant is in none.
        if (destroyed->group == currentChannel_) {
            // Later "say" commands are then refused until a join succeeds, instead of being sent
            // to a group that is gone.
            currentChannel_ = 0;
        }
    } else if (const auto* renamed = std::get_if<session::event::PlayerRenamed>(&event)) {
        // Matched by id, because other players can bear the same name.
        if (renamed->player == localPlayer_) {
            localName_ = renamed->name;
        }
    }
}

// An empty result means that there is nothing to answer: the command was accepted, and its effects
// show up as session events. A refusal by the service or a missing right returns an error event,
// and the two listing commands return their list.
std::optional<Event> SessionParticipant::Execute(const Command& command) {
    // Reads in reverse: an empty result means allowed, and an event is the refusal, which the
    // callers pass on.
    const auto hostOnly = [this](const char* what) -> std::optional<Event> {
        if (isHost_) {
            return std::nullopt;
        }
        return ErrorEvent(std::string("only the host can ") + what);
    };
    switch (command.verb) {
        case Verb::Say:
            // This check also protects the host-only rule. DirectPlay defines DPID_ALLPLAYERS as
            // 0, so sending to channel 0 would address every player.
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
            // Set to an array up front so that an empty list is written as [] and not as null.
            event["players"] = Event::array();
            for (const session::Entry& player : service_->Players()) {
                // Each inner pair begins with a string, so the JSON library builds an object from
                // the braces, not a nested array.
                event["players"].push_back({{"player", player.id}, {"name", player.name}});
            }
            return event;
        }
        case Verb::Channels: {
            Event event = MakeEvent("channels");
            event["channels"] = Event::array();
            for (const session::Entry& group : service_->Groups()) {
                event["channels"].push_back({{"group", group.id}, {"name", group.name}});
            }
            return event;
        }
        // The main loop ends on Quit before it gets here; the case keeps the switch complete.
        case Verb::Quit:
            break;
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::Say(std::string text, DPID to) {
    // The destination is either a group id or DPID_ALLPLAYERS; the service takes both through the
    // same call.
    if (session::Status sent = service_->Send(localPlayer_, to, std::move(text)); !sent) {
        return ErrorEvent("the chat line was refused" + Code(sent.error()));
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::JoinChannel(const std::string& channelName) {
    std::optional<DPID> target;
    for (const session::Entry& group : service_->Groups()) {
        if (group.name == channelName) {
            target = group.id;  // the first of equal names, as in the programs
            break;
        }
    }
    // Checked before leaving the current channel, so a mistyped name leaves the player where it
    // was.
    if (!target) {
        return ErrorEvent("join: no channel \"" + channelName + "\"");
    }
    // The old channel is left before the new one is entered, and currentChannel_ follows each step
    // that succeeds. A player in channel 5 whose entry into 7 is refused ends up with 0, in no
    // channel, and has to join again before it can speak. Joining the current channel by name
    // leaves and re-enters it.
    if (currentChannel_ != 0 && service_->DeletePlayerFromGroup(currentChannel_, localPlayer_)) {
        currentChannel_ = 0;
    }
    if (session::Status added = service_->AddPlayerToGroup(*target, localPlayer_); !added) {
        return ErrorEvent("join: channel \"" + channelName + "\" refused the player" +
                          Code(added.error()));
    }
    currentChannel_ = *target;
    return std::nullopt;
}

std::optional<Event> SessionParticipant::Rename(std::string newName) {
    // localName_ is not touched here; it changes when the PlayerRenamed event passes through
    // Observe.
    if (session::Status renamed = service_->SetPlayerName(localPlayer_, std::move(newName));
        !renamed) {
        return ErrorEvent("name: the new name was refused" + Code(renamed.error()));
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::AddChannel(const std::string& channelName) {
    // Only creates the channel: the new id is not used and the host stays in its current channel.
    // A name that already exists is not checked for here.
    if (session::Result<DPID> created = service_->CreateGroup(channelName); !created) {
        return ErrorEvent("add: could not create channel \"" + channelName + "\"" +
                          Code(created.error()));
    }
    return std::nullopt;
}

std::optional<Event> SessionParticipant::DeleteChannel(const std::string& channelName) {
    // One copy of the list serves both the root check and the search, so both see the same order.
    const std::vector<session::Entry> groups = service_->Groups();
    // The root channel is the first the session lists; it is known by its name, so a channel
    // that bears the same name is kept as well.
    if (!groups.empty() && groups.front().name == channelName) {
        return ErrorEvent("delete: the root channel \"" + channelName + "\" cannot be deleted");
    }
    // The first match is deleted and the search ends. With channels Lobby, Red, Red, "Red" removes
    // the second entry and keeps the third, while "Lobby" was already refused above. If the host
    // was in the deleted channel, Observe clears currentChannel_ once the event arrives.
    for (const session::Entry& group : groups) {
        if (group.name != channelName) {
            continue;
        }
        if (session::Status destroyed = service_->DestroyGroup(group.id); !destroyed) {
            return ErrorEvent("delete: channel \"" + channelName + "\" could not be deleted" +
                              Code(destroyed.error()));
        }
        return std::nullopt;
    }
    return ErrorEvent("delete: no channel \"" + channelName + "\"");
}

std::optional<Event> SessionParticipant::Expel(const std::string& playerName, bool ban,
                                               bool wholeSlash48) {
    // Starts the error messages with the command that was typed, as kick and ban share this code.
    const char* verb = ban ? "ban" : "kick";
    for (const session::Entry& player : service_->Players()) {
        if (player.name != playerName) {
            continue;
        }
        // Compared by id, since another player may have the host's name. The search stops here
        // even then, so a namesake listed after the host is not reached.
        if (player.id == localPlayer_) {
            return ErrorEvent(std::string(verb) + ": the host's own player stays");
        }
        // The first of that name, as everywhere names are looked up.
        const session::Status removed =
            !ban ? service_->Kick(player.id)
                 : service_->Ban(player.id, wholeSlash48 ? session::BanWidth::Slash48
                                                         : session::BanWidth::Source);
        // Success has no answer of its own.
        if (removed) {
            return std::nullopt;
        }
        // For a /48 ban, an invalid argument is explained as an IPv4 player, with the command that
        // works instead. For a kick or a plain ban, the same code gets the general message with
        // its result code.
        if (wholeSlash48 && removed.error().code == session::ErrorCode::InvalidArgument) {
            return ErrorEvent("ban: player \"" + playerName +
                              "\" is connected over IPv4, which has no /48; ban its address with "
                              "\"ban NAME\"");
        }
        return ErrorEvent(std::string(verb) + ": player \"" + playerName +
                          "\" could not be removed" + Code(removed.error()));
    }
    // Reached only when no listed player has that name, because every match returns inside the
    // loop.
    return ErrorEvent(std::string(verb) + ": no player \"" + playerName + "\"");
}

}  // namespace parlix::cli
