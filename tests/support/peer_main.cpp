// parlix-session-peer: one participant of a session in its own process, driven through the
// service's typed face alone, for the cross-process tests. `host NAME` creates a session (root
// group "Parlix"); `join NAME` searches for 5000 ms and joins. It prints one line per event on
// stdout and takes commands on stdin:
//   say TEXT        chat line to the root group        all TEXT   chat line to every player
//   rename NAME     renames its player                 quit       leaves the session and exits
//   kick PLAYER     (a host) ends that player's session
// Output lines: "ready PLAYER ROOT", "create player|group ID NAME", "destroy player|group ID",
// "add GROUP PLAYER", "delete GROUP PLAYER", "name ID NAME", "chat FROM TEXT", "lost",
// "refused say|all|rename|kick", "failed STEP".
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/application_identity.h"
#include "session/service/service.h"
#include "session/service/take_part.h"
#include "session/settings/settings.h"

namespace {

namespace session = parlix::session;
namespace event = session::event;

constexpr std::chrono::milliseconds kSearchTimeout{5000};

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int Fail(const char* step) {
    Say(std::string("failed ") + step);
    return 1;
}

const char* StepName(session::StartStep step, bool host) {
    switch (step) {
        case session::StartStep::Open:
            return host ? "open" : "join";
        case session::StartStep::RootChannel:
            return "group";
        case session::StartStep::Player:
            return "player";
        case session::StartStep::Channel:
            return "channel";
    }
    return "start";
}

// One output line per kind of event; none for "any", so that a new kind must be given its line.
struct Line {
    std::string operator()(const event::PlayerCreated& e) const {
        return "create player " + std::to_string(e.player) + " " + e.name;
    }
    std::string operator()(const event::GroupCreated& e) const {
        return "create group " + std::to_string(e.group) + " " + e.name;
    }
    std::string operator()(const event::PlayerDestroyed& e) const {
        return "destroy player " + std::to_string(e.player);
    }
    std::string operator()(const event::GroupDestroyed& e) const {
        return "destroy group " + std::to_string(e.group);
    }
    std::string operator()(const event::PlayerAdded& e) const {
        return "add " + std::to_string(e.group) + " " + std::to_string(e.player);
    }
    std::string operator()(const event::PlayerRemoved& e) const {
        return "delete " + std::to_string(e.group) + " " + std::to_string(e.player);
    }
    std::string operator()(const event::PlayerRenamed& e) const {
        return "name " + std::to_string(e.player) + " " + e.name;
    }
    std::string operator()(const event::GroupRenamed& e) const {
        return "name " + std::to_string(e.group) + " " + e.name;
    }
    std::string operator()(const event::Chat& e) const {
        return "chat " + std::to_string(e.from) + " " + e.text;
    }
    std::string operator()(const event::SessionLost&) const { return "lost"; }
    std::string operator()(const event::LinkLost& e) const { return "link lost " + e.reason; }
    std::string operator()(const event::LinkResumed&) const { return "link resumed"; }
};

// Carries out one command line; false for `quit`.
bool Obey(session::Service& service, const session::Participation& entered,
          const std::string& line) {
    if (line == "quit") {
        return false;
    }
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "say" || verb == "all") {
        const DPID to = verb == "say" ? entered.channel : DPID_ALLPLAYERS;
        if (!service.Send(entered.player, to, std::move(argument))) {
            Say("refused " + verb);
        }
    } else if (verb == "kick") {
        // The host's remedy, by player id.
        if (!service.Kick(static_cast<DPID>(std::strtoul(argument.c_str(), nullptr, 10)))) {
            Say("refused kick");
        }
    } else if (verb == "rename") {
        if (!service.SetPlayerName(entered.player, std::move(argument))) {
            Say("refused rename");
        }
    }
    return true;
}

int TakePart(session::Service& service, const session::Participation& entered) {
    Say("ready " + std::to_string(entered.player) + " " + std::to_string(entered.channel));
    std::string pending;
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {service.WakeupDescriptor(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            if (std::optional<session::Event> next = service.NextEvent()) {
                Say(std::visit(Line{}, *next));
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                return 0;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (!Obey(service, entered, line)) {
                    return 0;
                }
            }
        }
    }
}

int Run(session::Service& service, const session::StartResult& started, bool host) {
    if (const auto* failure = std::get_if<session::StartFailure>(&started)) {
        return Fail(StepName(failure->step, host));
    }
    return TakePart(service, std::get<session::Participation>(started));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "join") != 0)) {
        std::fprintf(stderr, "usage: parlix-session-peer host|join NAME\n");
        return 2;
    }
    const bool host = std::strcmp(argv[1], "host") == 0;
    const std::string name = argv[2];
    const session::SettingsResult settings = session::ReadSettings();
    if (!settings.settings) {
        // The step that needs the settings fails, as the programs' would.
        session::ReportSettingsError(settings);
        return Fail(host ? "open" : "search");
    }
    session::Service service(*settings.settings);
    if (host) {
        return Run(service, session::HostAndEnter(service, name, parlix::kMaxPlayers), host);
    }
    const std::vector<session::FoundSession> found = session::FindJoinableSessions(
        service, kSearchTimeout, [](const session::FoundSession&) { return false; });
    if (found.empty()) {
        return Fail("search");
    }
    return Run(service, session::JoinAndEnter(service, found.front(), name), host);
}
