/*
 * Takes a participant from an open or join to a player in a channel, one request after another on
 * the caller's thread. The first failure ends the sequence and is returned with its step. Nothing
 * done before it is undone: after a failure past Open, the service has not been told to leave the
 * session.
 */
#include "session/service/take_part.h"

#include <utility>

#include "core/application_identity.h"

namespace parlix::session {
namespace {

StartFailure Stopped(StartStep step, const Error& error, std::string channel = {}) {
    return StartFailure{step, error, std::move(channel)};
}

// The last steps both ways in share: the player, then the channel the session lists first.
StartResult EnterWithPlayer(Service& service, OpenSession session, std::string playerName) {
    Participation entered{std::move(session), 0, 0};
    Result<DPID> player = service.CreatePlayer(std::move(playerName));
    if (!player) {
        return Stopped(StartStep::Player, player.error());
    }
    entered.player = *player;
    // A local copy, so the first entry's id and name stay valid through the request and its
    // failure report. With no groups, channel stays 0 and the entry still counts as a success.
    const std::vector<Entry> groups = service.Groups();
    if (groups.empty()) {
        return entered;
    }
    if (Status added = service.AddPlayerToGroup(groups.front().id, entered.player); !added) {
        return Stopped(StartStep::Channel, added.error(), groups.front().name);
    }
    entered.channel = groups.front().id;
    return entered;
}

}  // namespace

std::vector<FoundSession> FindJoinableSessions(Service& service, std::chrono::milliseconds timeout,
                                               const Service::FoundCallback& found) {
    Service::SearchCalls calls;
    calls.availableOnly = true;
    calls.found = [&found](const FoundSession& session, std::chrono::milliseconds&) {
        // An empty `found` must be tested first, since calling an empty std::function throws;
        // without one the search simply goes on.
        return !found || found(session);
    };
    return service.Search(kApplicationGuid, timeout, calls);
}

StartResult HostAndEnter(Service& service, std::string playerName, DWORD maxPlayers) {
    Result<OpenSession> opened = service.Host(kApplicationGuid, kSessionName, maxPlayers);
    if (!opened) {
        return Stopped(StartStep::Open, opened.error());
    }
    // Has to come before the player enters, because EnterWithPlayer picks its channel from the
    // groups already listed.
    if (Result<DPID> root = service.CreateGroup(kRootChannelName); !root) {
        return Stopped(StartStep::RootChannel, root.error());
    }
    return EnterWithPlayer(service, *opened, std::move(playerName));
}

StartResult JoinAndEnter(Service& service, const FoundSession& session, std::string playerName) {
    Result<OpenSession> opened = service.Join(session);
    if (!opened) {
        return Stopped(StartStep::Open, opened.error());
    }
    return EnterWithPlayer(service, *opened, std::move(playerName));
}

}  // namespace parlix::session
