// The session service's own face, for everyone who is not the desktop core: parlix-cli, the
// benchmark's participants, the test peer and in-process tests. One object finds, hosts or joins
// one session; its requests take and give plain C++ values, what happens in the session comes out
// of a queue as typed events, and a failure says what it was as a code and in words. The
// platform-shaped object the core and the windows use is a thin adapter over this one.
//
// Threads: every call from one program thread (any one, but one at a time); the network thread is
// the object's own. Requests wait (bounded) for the host's answer; the lists read the local
// replica; NextEvent reads the local queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/session_interface.h"
#include "session/event/event.h"
#include "session/settings/settings.h"

namespace parlix::session {

// What went wrong, as a code a program can act on; `words` say it to a person.
enum class ErrorCode {
    InvalidArgument,  // a text over the field's limit, an unknown id, a flag not offered
    NotConnected,     // no session open (or not the session's host, for a host's remedy)
    SessionLost,      // the session is gone; only Leave and the lists still work
    NoSession,        // the search found no such session
    Refused,          // the host said no (a full session, a name taken, a refused join)
    AccessDenied,     // not allowed to this participant (another's player, the host's own)
    InvalidPlayer,
    InvalidGroup,
    Busy,  // the outgoing queue is full: try again once it has drained
    TimedOut,
    Failed,  // the service could not do it (a port taken, no identity); see `words`
};

struct Error {
    ErrorCode code;
    std::string words;
    HRESULT result;  // the platform's code for the same failure, which the adapter returns
};

// A value or the error that kept it from being made.
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_(std::move(error)) {}
    explicit operator bool() const { return std::holds_alternative<T>(value_); }
    const T& operator*() const { return std::get<T>(value_); }
    const T* operator->() const { return &std::get<T>(value_); }
    const Error& error() const { return std::get<Error>(value_); }

  private:
    std::variant<T, Error> value_;
};

struct Done {};
using Status = Result<Done>;

// A session one search found.
struct FoundSession {
    GUID instance{};
    GUID application{};
    std::string name;
    DWORD maxPlayers = 0;
    DWORD currentPlayers = 0;
    bool available = true;    // the session takes joiners
    std::string address;      // where the search reached it ("10.0.0.5:29170", "[::1]:29170")
    std::string fingerprint;  // its host's certificate as its answer gave it (64 hex digits)
};

// The session this object took part in by Host or Join.
struct OpenSession {
    GUID instance{};
    std::string name;
    std::string fingerprint;  // 64 hex digits
};

struct Entry {
    DPID id;
    std::string name;
};

enum class BanWidth {
    Source,   // the player's address (an IPv6 /64 as one)
    Slash48,  // the IPv6 /48 that holds it; InvalidArgument for a player on IPv4
};

class Service {
  public:
    // Starts the network thread; nothing is sent until a search or an open.
    explicit Service(Settings settings);
    // Leaves the session (what was sent last gets out, bounded) and stops the network thread.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The settings of the next search, host or join (those of a session already open stay).
    void UseSettings(Settings settings);

    // Whether the queue gets LinkLost and LinkResumed (true unless told) for the sessions joined
    // from now on: a program that has nothing to say about a link that drops and comes back
    // turns them off.
    void ReportLinkEvents(bool report);

    // Searches for sessions of `application` until `timeout` has passed with no new answer or
    // `found` returns false; each instance is handed over once. Returns what it found.
    using FoundCallback = std::function<bool(const FoundSession&)>;
    std::vector<FoundSession> Search(const GUID& application, std::chrono::milliseconds timeout,
                                     const FoundCallback& found = {});
    // The search as the platform runs it: `found` and `timedOut` may change the timeout, and
    // when `timeout` passes with no new answer `timedOut` says whether to go on waiting.
    struct SearchCalls {
        std::function<bool(const FoundSession&, std::chrono::milliseconds& timeout)> found;
        std::function<bool(std::chrono::milliseconds& timeout)> timedOut;
        bool availableOnly = false;  // sessions that take no joiners are passed over
    };
    std::vector<FoundSession> Search(const GUID& application, std::chrono::milliseconds timeout,
                                     const SearchCalls& calls);
    // What a search of this object last said of the session `instance`, if one found it.
    std::optional<FoundSession> Found(const GUID& instance) const;

    Result<OpenSession> Host(const GUID& application, std::string sessionName, DWORD maxPlayers);
    // `session` must be one this object's last search found (by its instance); its
    // application is the one the join asks for.
    Result<OpenSession> Join(const FoundSession& session);
    // Leaves the session: what was sent last gets out (bounded by a second). One object takes
    // part in one session: Host and Join fail after it, as after a Host or Join that succeeded.
    void Leave();
    // Done while a session is open and not lost; NotConnected or SessionLost otherwise.
    Status SessionState() const;

    Result<DPID> CreatePlayer(std::string name);
    Result<DPID> CreateGroup(std::string name);
    Status DestroyGroup(DPID group);
    Status AddPlayerToGroup(DPID group, DPID player);
    Status DeletePlayerFromGroup(DPID group, DPID player);
    Status SetPlayerName(DPID player, std::string name);
    // To a group, a player or DPID_ALLPLAYERS (the host's alone); queued, not waited for.
    Status Send(DPID from, DPID to, std::string text);

    std::vector<Entry> Groups() const;
    std::vector<Entry> Players() const;
    Result<std::vector<Entry>> GroupPlayers(DPID group) const;
    std::optional<std::string> PlayerName(DPID player) const;
    std::optional<DWORD> PlayerFlags(DPID player) const;
    // One of the players this object created (and that is still in the session).
    bool OwnsPlayer(DPID player) const;

    // Readable while an event waits.
    int WakeupDescriptor() const;
    std::size_t PendingEvents() const;
    std::optional<Event> NextEvent();
    // The oldest event with the local player it went to, taken only if `take` accepts it (the
    // platform's Receive leaves it for a buffer too small): whether it was taken, nullopt when
    // none waits.
    std::optional<bool> TakeDelivery(const std::function<bool(const Delivery&)>& take);

    // The host's remedies against a remote player.
    Status Kick(DPID player);
    Status Ban(DPID player, BanWidth width = BanWidth::Source);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace parlix::session
