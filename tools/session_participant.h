// parlix-cli's side of the session: starts the service, finds, hosts or joins a session the way the
// two programs do, carries out the commands of a participant, and turns each received system
// message into its event. Owns the service object. One thread (the program's).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/direct_play.h"
#include "tools/command_reader.h"
#include "tools/event_writer.h"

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

struct ServiceRelease {
    void operator()(IDirectPlay4A* service) const { service->Release(); }
};
using ServicePtr = std::unique_ptr<IDirectPlay4A, ServiceRelease>;

// Creates the session object and binds it to the TCP/IP connection; throws StartError.
ServicePtr StartService();

struct FoundSession {
    GUID instance;
    std::string name;
    DWORD maxPlayers;
    DWORD currentPlayers;
    std::string address;      // where the search reached it ("10.0.0.5:29170")
    std::string fingerprint;  // its host's certificate, as its answer gave it (64 hex digits)
};

// Searches for sessions of the application for up to timeoutMs; the first only, or every one that
// answers within the time-out (each instance once).
std::vector<FoundSession> FindSessions(IDirectPlay4A& service, DWORD timeoutMs, bool firstOnly);

Event SessionFoundEvent(const FoundSession& session);

std::string GuidText(const GUID& guid);

class SessionParticipant {
  public:
    // Creates a session as the host program does, but for up to `maxPlayers` players (the
    // host's own included), and puts the player into its root channel.
    static SessionParticipant Host(ServicePtr service, const std::string& playerName,
                                   DWORD maxPlayers);
    // Joins the session and puts the player into the first channel it lists.
    static SessionParticipant Join(ServicePtr service, const FoundSession& session,
                                   const std::string& playerName);

    // {"event":"joined",...} for the state start-up left.
    Event JoinedEvent() const;

    // Readable while at least one message waits.
    int WakeupDescriptor() { return service_->GetWakeupDescriptor(); }

    enum class ReceiveOutcome { Event, Ignored, Empty, Failed };
    struct Received {
        ReceiveOutcome outcome;
        Event event;  // set with Event
    };
    // Takes one waiting message, growing the receive buffer when the service says it is too small.
    Received ReceiveOne();

    // Carries out one command (never Quit). Returns the answer or error event, if there is one.
    std::optional<Event> Execute(const Command& command);

    bool SessionLost() const { return sessionLost_; }

  private:
    SessionParticipant(ServicePtr service, bool isHost)
        : service_(std::move(service)), isHost_(isHost) {}

    struct Entry {
        DPID id;
        std::string name;
    };
    std::vector<Entry> ListGroups();
    std::vector<Entry> ListPlayers();
    std::optional<std::string> PlayerName(DPID id);
    void CreateAndEnterPlayer(const std::string& playerName);
    void Observe(const Event& event);

    std::optional<Event> Say(std::string text, DPID to);
    std::optional<Event> JoinChannel(const std::string& channelName);
    std::optional<Event> Rename(std::string newName);
    std::optional<Event> AddChannel(std::string channelName);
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
    // max_align_t elements keep the records the service writes into them aligned.
    std::vector<std::max_align_t> receiveBuffer_;
    std::vector<std::max_align_t> nameBuffer_;
};

}  // namespace parlix::cli
