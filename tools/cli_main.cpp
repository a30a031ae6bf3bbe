// parlix-cli: a Parlix participant without a window, for scripts, bots, servers, tests and load.
// Parses the command line, hosts or joins a session (or lists sessions) and maps every outcome
// to its exit code.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "core/application_identity.h"
#include "session/service/participant_limits.h"
#include "tools/command_reader.h"
#include "tools/event_writer.h"
#include "tools/participant_loop.h"
#include "tools/session_participant.h"

namespace {

using namespace parlix::cli;

constexpr DWORD kDefaultTimeoutMs = 5000;  // as long as the client program searches
constexpr DWORD kLongestTimeoutMs = 3600000;
// A session is the host and at least one other; no participant's name table holds more than the
// service's bound.
constexpr DWORD kFewestMaxPlayers = 2;
constexpr DWORD kMostMaxPlayers = static_cast<DWORD>(parlix::session::kMaxSessionPlayers);

constexpr const char* kFooter =
    R"(Commands, one a line on standard input, after join or host (ends at end of input or "quit"):
  say TEXT         to the current channel
  join CHANNEL     leave the current channel and join CHANNEL (the first of that name)
  name NAME        rename the player
  players          list every player of the session
  channels         list every channel of the session
  add CHANNEL      (host) create a channel
  delete CHANNEL   (host) delete a channel; the root channel stays
  all TEXT         (host) send to every player of the session
  kick NAME        (host) end that player's session; it may join again
  ban NAME         (host) end every session from that player's address and refuse it from now on
  ban NAME /48     (host) the same for the whole IPv6 /48 of that player's address
Texts and names are UTF-8 of at most 259 bytes.

Events, one JSON object a line on standard output, flushed at once:
  joined, chat, player_created, player_destroyed, group_created, group_destroyed,
  added_to_group, removed_from_group, renamed, session_lost, link_lost, link_resumed,
  players, channels, error
  (sessions writes one "session" object per session found.)

Exit codes: 0 normal end; 1 no session found; 2 join or hosting refused; 3 the session was lost
(reported when input ends); 4 the session service could not start; 5 standard output closed;
a wrong command line prints its reason and exits with another non-zero code.
Settings of the session service (PARLIX_SEARCH, PARLIX_PORT, PARLIX_BIND, ...) are read from the
environment as by the programs.
)";

// A CLI11 validator answers with the reason for refusing a value; an empty string means the value
// is accepted. The three tests hold --name to the limits ParseCommand sets for the "name" command,
// so a name accepted at start-up passes them in a later rename too.
CLI::Validator NameValidator() {
    return CLI::Validator(
        [](std::string& name) -> std::string {
            if (name.empty()) {
                return "the name is empty";
            }
            if (!parlix::session::IsAcceptableText(name)) {
                return "the name is not UTF-8 text";
            }
            // size() counts bytes, not letters: 130 two-byte letters make 260 bytes and are
            // refused, while 129 of them make 258 and pass.
            if (name.size() > kMaxTextBytes) {
                return "the name is longer than " + std::to_string(kMaxTextBytes) + " bytes";
            }
            return {};
        },
        "NAME");
}

// CLI11 keeps a reference to timeoutMs and writes it during the parse, so the variable must live
// at least that long. It must also hold its default already, because capture_default_str reads it
// now for the help text. The sessions and join commands can share one variable, as a command line
// names only one of them.
void AddTimeout(CLI::App& command, DWORD& timeoutMs) {
    command.add_option("--timeout", timeoutMs, "how long to search for sessions, in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(DWORD{1}, kLongestTimeoutMs));
}

int ListSessions(DWORD timeoutMs) {
    ServicePtr service = StartService();
    EventWriter writer(stdout);
    const std::vector<parlix::session::FoundSession> sessions =
        FindSessions(service.get(), timeoutMs, false);
    for (const parlix::session::FoundSession& session : sessions) {
        if (!writer.Write(SessionFoundEvent(session))) {
            std::fprintf(stderr, "parlix-cli: standard output is closed\n");
            return kExitOutputFailure;
        }
    }
    if (sessions.empty()) {
        std::fprintf(stderr, "parlix-cli: no session found within %u ms\n",
                     static_cast<unsigned>(timeoutMs));
        return kExitNoSession;
    }
    return kExitNormal;
}

// Takes the participant over by value, so it lives until the loop ends and is destroyed on return.
// The joined event is written before the loop starts and so comes ahead of the session's other
// events.
int TakePart(SessionParticipant participant) {
    EventWriter writer(stdout);
    if (!writer.Write(participant.JoinedEvent())) {
        std::fprintf(stderr, "parlix-cli: standard output is closed\n");
        return kExitOutputFailure;
    }
    return RunParticipant(participant, writer, STDIN_FILENO);
}

int JoinSession(const std::string& name, DWORD timeoutMs) {
    ServicePtr service = StartService();
    const std::vector<parlix::session::FoundSession> found =
        FindSessions(service.get(), timeoutMs, true);
    if (found.empty()) {
        throw StartError(kExitNoSession,
                         "no session found within " + std::to_string(timeoutMs) + " ms");
    }
    return TakePart(SessionParticipant::Join(std::move(service), found.front(), name));
}

// Every participant's connection takes a descriptor: past the soft limit the host could not
// accept joiners it has room for, and they would wait for nothing. The limit is raised as far as
// the hard one lets it; short of that, the host says how many can connect.
void MakeRoomForConnections(DWORD maxPlayers) {
    // The listeners, the search's socket, the standard streams and the service's own.
    constexpr rlim_t kOwnDescriptors = 64;
    // Example: 1000 players want 1064 descriptors. With a soft limit of 256 and a hard limit of
    // 512, the soft one is raised to 512, and the warning gives 512 - 64 = 448 as the room for
    // players.
    const rlim_t wanted = static_cast<rlim_t>(maxPlayers) + kOwnDescriptors;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
        return;
    }
    // The copy keeps rlim_max as it was: setrlimit sets both limits, and an unprivileged process
    // cannot raise a hard limit again once it has lowered it.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        limit = raised;
    }
    if (limit.rlim_cur < wanted) {
        // rlim_t is unsigned, so for a limit under 64 a plain subtraction would wrap to a huge
        // number instead of giving 0.
        const rlim_t room = limit.rlim_cur > kOwnDescriptors ? limit.rlim_cur - kOwnDescriptors : 0;
        std::fprintf(stderr,
                     "parlix-cli: the descriptor limit (ulimit -n) is %llu: about %llu of the %u "
                     "players can be connected at once\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(room), static_cast<unsigned>(maxPlayers));
    }
}

int HostSession(const std::string& name, DWORD maxPlayers) {
    MakeRoomForConnections(maxPlayers);
    return TakePart(SessionParticipant::Host(StartService(), name, maxPlayers));
}

}  // namespace

// CLI11 throws from its set-up only for an option table that is wrong, and that table is fixed
// here; every failure of taking part is caught below.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    // A reader that goes away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"parlix-cli: take part in a Parlix chat session without a window."};
    app.footer(kFooter);
    app.require_subcommand(1, 1);

    DWORD timeoutMs = kDefaultTimeoutMs;
    std::string joinName = parlix::kClientPlayerName;
    std::string hostName = parlix::kHostPlayerName;
    DWORD maxPlayers = parlix::kMaxPlayers;

    CLI::App* sessions = app.add_subcommand(
        "sessions", "list the sessions found, one JSON object a line; exit 0 if any, 1 if none");
    AddTimeout(*sessions, timeoutMs);

    CLI::App* join =
        app.add_subcommand("join", "join the first session found, as NAME, into its root channel");
    join->add_option("--name", joinName, "the player's name")
        ->capture_default_str()
        ->check(NameValidator());
    AddTimeout(*join, timeoutMs);

    CLI::App* host = app.add_subcommand(
        "host", std::string("create a session as the host program does (\"") +
                    parlix::kSessionName + "\", root channel \"" + parlix::kRootChannelName +
                    "\"), as NAME, for up to N players");
    host->add_option("--name", hostName, "the player's name")
        ->capture_default_str()
        ->check(NameValidator());
    host->add_option("--max-players", maxPlayers,
                     "N: the most players the session takes, the host's own included")
        ->capture_default_str()
        ->check(CLI::Range(kFewestMaxPlayers, kMostMaxPlayers));

    CLI11_PARSE(app, argc, argv);

    try {
        if (sessions->parsed()) {
            return ListSessions(timeoutMs);
        }
        if (join->parsed()) {
            return JoinSession(joinName, timeoutMs);
        }
        return HostSession(hostName, maxPlayers);
    } catch (const StartError& error) {
        // Both for a person (standard error) and for a script reading the events.
        std::fprintf(stderr, "parlix-cli: %s\n", error.what());
        EventWriter(stdout).Write(ErrorEvent(error.what()));
        return error.ExitCode();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "parlix-cli: %s\n", error.what());
        return kExitServiceFailure;
    }
}
