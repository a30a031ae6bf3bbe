// parlix-session-peer: one participant of a session in its own process, driven through
// IDirectPlay4A alone, for the cross-process tests. `host NAME` creates a session (root group
// "Parlix"); `join NAME` searches for 5000 ms and joins. It prints one line per event on stdout
// and takes commands on stdin:
//   say TEXT        chat line to the root group        all TEXT   chat line to every player
//   rename NAME     renames its player                 quit       releases the object and exits
// Output lines: "ready PLAYER ROOT", "create player|group ID NAME", "destroy player|group ID",
// "add GROUP PLAYER", "delete GROUP PLAYER", "name ID NAME", "chat FROM TEXT", "lost",
// "failed STEP".
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/application_identity.h"
#include "core/direct_play.h"

namespace {

// The enumeration callbacks below leave their results in these globals, as main passes them a null
// context.
IDirectPlay4A* directPlay = nullptr;
std::vector<char> connection;
GUID foundInstance{};
bool found = false;
std::vector<DPID> groups;

// Flushed line by line, because stdout into a pipe is block-buffered and the reading test would
// otherwise wait for lines already printed.
void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// TRUE asks for the next connection and FALSE ends the enumeration. The data is copied so that it
// outlives the callback and can be handed to InitializeConnection.
BOOL TakeConnection(const GUID*, void* data, DWORD size, const DPNAME* name, DWORD, void*) {
    if (std::strcmp(name->lpszShortNameA, parlix::kConnectionName) != 0) {
        return TRUE;
    }
    connection.assign(static_cast<char*>(data), static_cast<char*>(data) + size);
    return FALSE;
}

// The first session reported wins. DirectPlay passes a null description when the search times out;
// FALSE then ends the search with nothing found.
BOOL TakeSession(const DPSESSIONDESC2* sd, DWORD*, DWORD, void*) {
    if (sd) {
        foundInstance = sd->guidInstance;
        found = true;
    }
    return FALSE;
}

BOOL TakeGroup(DPID id, DWORD, const DPNAME*, DWORD, void*) {
    groups.push_back(id);
    return TRUE;
}

int Fail(const char* step) {
    Say(std::string("failed ") + step);
    return 1;
}

// DirectPlay system messages begin with their type, so it is read first to choose the structure
// for the rest. Types without a case print nothing.
void Show(const void* record) {
    DWORD type;
    std::memcpy(&type, record, sizeof type);
    switch (type) {
        case DPSYS_CREATEPLAYERORGROUP: {
            auto* m = static_cast<const DPMSG_CREATEPLAYERORGROUP*>(record);
            Say(std::string("create ") + (m->dwPlayerType ? "player " : "group ") +
                std::to_string(m->dpId) + " " + m->dpnName.lpszShortNameA);
            break;
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            auto* m = static_cast<const DPMSG_DESTROYPLAYERORGROUP*>(record);
            Say(std::string("destroy ") + (m->dwPlayerType ? "player " : "group ") +
                std::to_string(m->dpId));
            break;
        }
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            // The add and delete messages share one layout in DirectPlay, so a single structure
            // reads both and only the printed word differs.
            auto* m = static_cast<const DPMSG_ADDPLAYERTOGROUP*>(record);
            Say(std::string(type == DPSYS_ADDPLAYERTOGROUP ? "add " : "delete ") +
                std::to_string(m->dpIdGroup) + " " + std::to_string(m->dpIdPlayer));
            break;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            auto* m = static_cast<const DPMSG_SETPLAYERORGROUPNAME*>(record);
            Say("name " + std::to_string(m->dpId) + " " + m->dpnName.lpszShortNameA);
            break;
        }
        case DPSYS_CHAT: {
            auto* m = static_cast<const DPMSG_CHAT*>(record);
            Say("chat " + std::to_string(m->idFromPlayer) + " " + m->lpChat->lpszMessageA);
            break;
        }
        case DPSYS_SESSIONLOST:
            Say("lost");
            break;
        default:
            break;
    }
}

}  // namespace

// Exits with 2 for wrong arguments, 1 after a failed step, and 0 on "quit" or when stdin ends.
int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "join") != 0)) {
        std::fprintf(stderr, "usage: parlix-session-peer host|join NAME\n");
        return 2;
    }
    bool host = std::strcmp(argv[1], "host") == 0;
    std::string name = argv[2];
    CoInitialize(nullptr);
    void* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DirectPlay, nullptr, 7, IID_IDirectPlay4A, &object))) {
        return Fail("create");
    }
    directPlay = static_cast<IDirectPlay4A*>(object);
    directPlay->EnumConnections(nullptr, TakeConnection, nullptr, 0);
    // The list stays empty when no connection had the expected name, which is caught before its
    // data is used.
    if (connection.empty() || FAILED(directPlay->InitializeConnection(connection.data(), 0))) {
        return Fail("connection");
    }
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = parlix::kApplicationGuid;
    // DirectPlay's structures take pointers to non-const characters, so the constant is copied
    // into a local array that lives through the Open call.
    auto sessionName = std::to_array(parlix::kSessionName);
    DPID player = 0;
    DPNAME playerName{kDpNameSize, 0, name.data(), name.data()};
    if (host) {
        sd.dwMaxPlayers = parlix::kMaxPlayers;
        sd.lpszSessionNameA = sessionName.data();
        if (FAILED(directPlay->Open(&sd, DPOPEN_CREATE))) {
            return Fail("open");
        }
        auto root = std::to_array(parlix::kRootChannelName);
        DPNAME rootName{kDpNameSize, 0, root.data(), root.data()};
        DPID rootId = 0;
        // The group must exist before the enumeration further down, from which the host, like a
        // joiner, learns the root's id.
        if (FAILED(directPlay->CreateGroup(&rootId, &rootName, nullptr, 0, 0))) {
            return Fail("group");
        }
    } else {
        directPlay->EnumSessions(&sd, 5000, TakeSession, nullptr, DPENUMSESSIONS_AVAILABLE);
        if (!found) {
            return Fail("search");
        }
        // The description used for the search is reused: it already carries the application's id,
        // and the instance picks the one session to join.
        sd.guidInstance = foundInstance;
        if (FAILED(directPlay->Open(&sd, DPOPEN_JOIN))) {
            return Fail("join");
        }
    }
    if (FAILED(directPlay->CreatePlayer(&player, &playerName, nullptr, nullptr, 0, 0))) {
        return Fail("player");
    }
    // The first group reported is taken as the root; with no groups the id is 0. The "ready" line
    // follows only after the player exists and the attempt to add it to that group.
    directPlay->EnumGroups(nullptr, TakeGroup, nullptr, 0);
    DPID root = groups.empty() ? 0 : groups.front();
    directPlay->AddPlayerToGroup(root, player);
    Say("ready " + std::to_string(player) + " " + std::to_string(root));

    // Starts small and grows on demand. If a record needs 90 bytes, Receive reports too small a
    // buffer and sets the size to 90; the message stays queued, and a later pass fetches it.
    std::vector<char> buffer(64);
    std::string pending;
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {directPlay->GetWakeupDescriptor(), POLLIN, 0}};
        // A wait interrupted by a signal is simply started again.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // Set anew on each pass, because Receive overwrites it with the size of the record.
            DWORD size = static_cast<DWORD>(buffer.size());
            DPID from = 0, to = 0;
            HRESULT hr = directPlay->Receive(&from, &to, DPRECEIVE_ALL, buffer.data(), &size);
            if (hr == DPERR_BUFFERTOOSMALL) {
                buffer.resize(size);
            } else if (SUCCEEDED(hr)) {
                Show(buffer.data());
            }
        }
        // A closed pipe may report only a hang-up, so that is accepted too; read then returns 0
        // and the loop ends as it does for "quit".
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            // A read may stop in the middle of a line: "say hel" waits here until "lo" and the
            // newline arrive, and then runs as one command.
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t eol;
            bool quit = false;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (line == "quit") {
                    // The flag is needed because this break leaves only the inner loop; commands
                    // after "quit" are not run.
                    quit = true;
                    break;
                }
                auto space = line.find(' ');
                std::string verb = line.substr(0, space);
                // "say hello there" splits at the first space into "say" and "hello there". A line
                // without a space is all verb with an empty argument, and unknown verbs are
                // ignored without output.
                std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
                if (verb == "say" || verb == "all") {
                    DPCHAT chat{kDpChatSize, 0, arg.data()};
                    // Recipient 0 addresses every player in DirectPlay, which is how "all" differs
                    // from "say".
                    HRESULT hr =
                        directPlay->SendChatMessage(player, verb == "say" ? root : 0, 0, &chat);
                    if (FAILED(hr)) {
                        Say("refused " + verb);
                    }
                } else if (verb == "rename") {
                    DPNAME n2{kDpNameSize, 0, arg.data(), arg.data()};
                    if (FAILED(directPlay->SetPlayerName(player, &n2, 0))) {
                        Say("refused rename");
                    }
                }
            }
            if (quit) {
                break;
            }
        }
    }
    directPlay->Release();
    return 0;
}
