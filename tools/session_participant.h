// parlix-cli's side of the session: starts the service with the environment's settings, finds,
// hosts or joins a session the way the two programs do, carries out the commands of a
// participant, and turns each event of the session into its JSON event. Owns the service. One
// thread (the program's).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/service/service.h"
#include "tools/command_reader.h"
#include "tools/event_writer.h"

namespace parlix::session {
struct Participation;
}

namespace parlix::cli {

// Exit codes of parlix-cli.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitNoSession = 1;       // no session found (also `sessions` with none)
inline constexpr int kExitRefused = 2;         // the join or the hosting was refused
inline constexpr int kExitSessionLost = 3;     // the session was lost before the end of input
inline constexpr int kExitServiceFailure = 4;  // the session service could not be started

// A failure that ends the program before it takes part: its message is the stderr line.
class StartError : public std::runtime_error {
  public:
    StartError(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int ExitCode() const { return exitCode_; }

  private:
    int exitCode_;
};

using ServicePtr = std::unique_ptr<session::Service>;

// The service with the settings of the environment. Null when one of them is malformed: the
// reason is on standard error, and the step that needed the settings then fails as in the
// programs (a search finds nothing, hosting is refused).
ServicePtr StartService();

// Searches for up to timeoutMs; the first session that takes joiners only, or every one that
// answers within the time-out (each instance once). None without a service.
std::vector<session::FoundSession> FindSessions(session::Service* service, DWORD timeoutMs,
                                                bool firstOnly);

Event SessionFoundEvent(const session::FoundSession& session);

std::string GuidText(const GUID& guid);

class SessionParticipant {
  public:
    // Creates a session as the host program does, but for up to `maxPlayers` players (the
    // host's own included), and puts the player into its root channel. Throws StartError.
    static SessionParticipant Host(ServicePtr service, const std::string& playerName,
                                   DWORD maxPlayers);
    // Joins the session and puts the player into the first channel it lists. Throws StartError.
    static SessionParticipant Join(ServicePtr service, const session::FoundSession& found,
                                   const std::string& playerName);

    // {"event":"joined",...} for the state start-up left.
    Event JoinedEvent() const;

    // Readable while at least one event waits.
    int WakeupDescriptor() const { return service_->WakeupDescriptor(); }

    // The JSON of the next waiting event; none when none waits.
    std::optional<Event> ReceiveOne();

    // Carries out one command (never Quit). Returns the answer or error event, if there is one.
    std::optional<Event> Execute(const Command& command);

    bool SessionLost() const { return sessionLost_; }
    // Why, in words, once lost (empty when nothing more is known).
    const std::string& LostReason() const { return lostReason_; }

  private:
    SessionParticipant(ServicePtr service, bool isHost)
        : service_(std::move(service)), isHost_(isHost) {}

    void Enter(const session::Participation& entered, const std::string& playerName);
    void Observe(const session::Event& event);

    std::optional<Event> Say(std::string text, DPID to);
    std::optional<Event> JoinChannel(const std::string& channelName);
    std::optional<Event> Rename(std::string newName);
    std::optional<Event> AddChannel(const std::string& channelName);
    std::optional<Event> DeleteChannel(const std::string& channelName);
    std::optional<Event> Expel(const std::string& playerName, bool ban, bool wholeSlash48 = false);

    ServicePtr service_;
    bool isHost_;
    std::string sessionName_;
    GUID sessionInstance_{};
    std::string fingerprint_;  // the session's certificate fingerprint
    DPID localPlayer_ = 0;
    std::string localName_;
    DPID currentChannel_ = 0;  // 0 while in no channel
    bool sessionLost_ = false;
    std::string lostReason_;
};

}  // namespace parlix::cli
