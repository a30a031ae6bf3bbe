// Helpers for the session service tests: participants made through IDirectPlay4A alone, each
// handed the settings of a port of the test's own on 127.0.0.1, received messages as printable
// values, and a sync point (a chat line from the host to everyone) after which a participant's
// queue holds everything that happened before it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/application_identity.h"
#include "core/session_interface.h"
#include "session/service/platform_adapter.h"
#include "session/settings/settings.h"
#include "tests/support/application_guid.h"
#include "tests/support/loopback_session.h"

namespace parlix::test {

// The settings that keep a session on `port` of 127.0.0.1 (what LoopbackSession puts in the
// environment), the others as they come.
inline session::Settings LoopbackSettings(std::uint16_t port) {
    session::Settings settings;
    settings.port = port;
    settings.bind = "127.0.0.1";
    settings.search = *session::ParseSearch("127.0.0.1");
    return settings;
}

// The settings of a session on `port` of 127.0.0.1, on loopback only. Every joiner of these
// tests comes from 127.0.0.1, many in a row.
inline session::Settings OwnPortSettings(std::uint16_t port = FreePort()) {
    session::Settings settings = LoopbackSettings(port);
    settings.connectionsPerAddress = 64;
    settings.connectionRate = 0;
    return settings;
}

// The same settings in the environment, for the child processes a test starts.
inline std::uint16_t UseOwnPortInChildren() {
    std::uint16_t port = FreePort();
    for (const auto& [name, value] : LoopbackSession(port)) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    setenv("PARLIX_CONNECTIONS_PER_ADDRESS", "64", 1);
    setenv("PARLIX_CONNECTION_RATE", "0", 1);
    return port;
}

// One flat shape for the different system messages. A field that a message type does not carry
// stays zero or empty, both in Decode and in the makers below, so the defaulted comparison can
// match whole messages.
struct Msg {
    DWORD type = 0;
    DWORD playerType = 0;
    DPID id = 0;  // created/destroyed/renamed; chat: sender
    DPID group = 0;
    DPID player = 0;
    std::string text;
    bool operator==(const Msg&) const = default;
};

// The player type tells a new group from a new player: the host's first message is
// Created(DPPLAYERTYPE_GROUP, root, "Parlix"), with the group's id in `id` and not in `group`.
inline Msg Created(DWORD playerType, DPID id, std::string name) {
    return {DPSYS_CREATEPLAYERORGROUP, playerType, id, 0, 0, std::move(name)};
}
inline Msg Destroyed(DWORD playerType, DPID id) {
    return {DPSYS_DESTROYPLAYERORGROUP, playerType, id, 0, 0, {}};
}
// Both ids go into `group` and `player`, and `id` stays 0, as Decode leaves it for this record.
inline Msg Added(DPID group, DPID player) {
    return {DPSYS_ADDPLAYERTOGROUP, 0, 0, group, player, {}};
}
inline Msg Removed(DPID group, DPID player) {
    return {DPSYS_DELETEPLAYERFROMGROUP, 0, 0, group, player, {}};
}
// The player type is fixed to a player, while Decode copies it from the record, so a renamed group
// would not compare equal to this.
inline Msg Renamed(DPID id, std::string name) {
    return {DPSYS_SETPLAYERORGROUPNAME, DPPLAYERTYPE_PLAYER, id, 0, 0, std::move(name)};
}
// A chat: toGroup in `group`, toPlayer in `player`.
inline Msg ChatMsg(DPID from, DPID toGroup, DPID toPlayer, std::string text) {
    return {DPSYS_CHAT, 0, from, toGroup, toPlayer, std::move(text)};
}
inline Msg Lost() {
    return {DPSYS_SESSIONLOST, 0, 0, 0, 0, {}};
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The stream is set
// back to decimal after the type, or the ids would be printed in hexadecimal.
inline void PrintTo(const Msg& m, std::ostream* os) {
    *os << "{type 0x" << std::hex << m.type << std::dec << " ptype " << m.playerType << " id "
        << m.id << " group " << m.group << " player " << m.player << " \"" << m.text << "\"}";
}

// Reads a record laid out by Receive, checking that its inner pointers point into the buffer.
inline Msg Decode(const std::vector<char>& buf, DWORD size) {
    const char* lo = buf.data();
    // The end comes from the size Receive reported and not from buf.size(): TakeOne reuses a
    // buffer that may be larger than the current record, and a pointer into the stale rest must
    // count as outside.
    const char* hi = buf.data() + size;
    auto inside = [&](const void* p) { return p >= lo && p < hi; };
    Msg m;
    // Each record starts with its type, so that can be read before it is known which structure to
    // cast to.
    std::memcpy(&m.type, lo, sizeof(DWORD));
    switch (m.type) {
        case DPSYS_CREATEPLAYERORGROUP: {
            auto* r = reinterpret_cast<const DPMSG_CREATEPLAYERORGROUP*>(lo);
            EXPECT_TRUE(inside(r->dpnName.lpszShortNameA));
            m = Created(r->dwPlayerType, r->dpId, r->dpnName.lpszShortNameA);
            break;
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            auto* r = reinterpret_cast<const DPMSG_DESTROYPLAYERORGROUP*>(lo);
            m = Destroyed(r->dwPlayerType, r->dpId);
            break;
        }
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            // The records for joining and leaving a group have the same layout, so one cast serves
            // both; m.type is kept to tell them apart.
            auto* r = reinterpret_cast<const DPMSG_ADDPLAYERTOGROUP*>(lo);
            m = {m.type, 0, 0, r->dpIdGroup, r->dpIdPlayer, {}};
            break;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            auto* r = reinterpret_cast<const DPMSG_SETPLAYERORGROUPNAME*>(lo);
            EXPECT_TRUE(inside(r->dpnName.lpszShortNameA));
            m = {m.type, r->dwPlayerType, r->dpId, 0, 0, r->dpnName.lpszShortNameA};
            break;
        }
        case DPSYS_CHAT: {
            auto* r = reinterpret_cast<const DPMSG_CHAT*>(lo);
            // There are two pointers to follow, from the record to the DPCHAT and from there to
            // the text, and each has to lead into the received buffer.
            EXPECT_TRUE(inside(r->lpChat));
            EXPECT_TRUE(inside(r->lpChat->lpszMessageA));
            m = ChatMsg(r->idFromPlayer, r->idToGroup, r->idToPlayer, r->lpChat->lpszMessageA);
            break;
        }
        // An unlisted type comes back with its number and nothing else, so a comparison with an
        // expected message fails and prints that number.
        default:
            break;
    }
    return m;
}

// Chooses our TCP/IP connection, as the programs do first; returns `dp`.
inline IDirectPlay4A* ConnectToTcp(IDirectPlay4A* dp) {
    std::vector<char> data;
    dp->EnumConnections(
        nullptr,
        [](const GUID*, void* d, DWORD n, const DPNAME* name, DWORD, void* ctx) -> BOOL {
            if (std::strcmp(name->lpszShortNameA, kConnectionName) != 0) {
                return TRUE;
            }
            auto* out = static_cast<std::vector<char>*>(ctx);
            out->assign(static_cast<char*>(d), static_cast<char*>(d) + n);
            return FALSE;
        },
        &data, 0);
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(dp->InitializeConnection(data.data(), 0), DP_OK);
    return dp;
}

// An object as the programs make one, but with `settings` in place of the environment's.
inline IDirectPlay4A* NewObject(const session::Settings& settings) {
    return ConnectToTcp(new session::PlatformAdapter(settings));
}

// The instance of the first session of the application that a search finds (zero for none).
inline GUID FindSessionInstance(const session::Settings& settings) {
    IDirectPlay4A* dp = NewObject(settings);
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = kApp;
    GUID g{};
    dp->EnumSessions(
        &sd, 2000,
        [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
            if (d) {
                *static_cast<GUID*>(c) = d->guidInstance;
            }
            return FALSE;
        },
        &g, 0);
    dp->Release();
    return g;
}

// One participant, started as the programs start.
class Peer {
  public:
    explicit Peer(session::Settings settings) : settings_(std::move(settings)) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Release(); }

    // Host: Open(create), CreateGroup root, CreatePlayer, AddPlayerToGroup.
    void Host(const char* name = kHostPlayerName, DWORD maxPlayers = kMaxPlayers) {
        dp = NewObject(settings_);
        DPSESSIONDESC2 sd{};
        sd.dwSize = kDpSessionDescSize;
        sd.guidApplication = kApp;
        sd.dwMaxPlayers = maxPlayers;
        auto session = std::to_array(kSessionName);
        sd.lpszSessionNameA = session.data();
        ASSERT_EQ(dp->Open(&sd, DPOPEN_CREATE), DP_OK);
        auto rootName = std::to_array(kRootChannelName);
        DPNAME rn{kDpNameSize, 0, rootName.data(), rootName.data()};
        ASSERT_EQ(dp->CreateGroup(&root, &rn, nullptr, 0, 0), DP_OK);
        MakePlayer(name);
        ASSERT_EQ(dp->AddPlayerToGroup(root, player), DP_OK);
    }

    // Searches and opens; returns Open's result.
    HRESULT TryJoin() {
        dp = NewObject(settings_);
        DPSESSIONDESC2 sd{};
        sd.dwSize = kDpSessionDescSize;
        sd.guidApplication = kApp;
        struct Ctx {
            GUID g{};
            bool found = false;
        } ctx;
        dp->EnumSessions(
            &sd, 1500,
            [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
                auto* x = static_cast<Ctx*>(c);
                if (d) {
                    x->g = d->guidInstance;
                    x->found = true;
                }
                return FALSE;
            },
            &ctx, DPENUMSESSIONS_AVAILABLE);
        sd.guidInstance = ctx.g;
        return dp->Open(&sd, DPOPEN_JOIN);
    }

    // Client: search, Open(join), CreatePlayer, EnumGroups, AddPlayerToGroup(first group).
    void Join(const char* name = "Newbie") {
        ASSERT_EQ(TryJoin(), DP_OK);
        MakePlayer(name);
        auto groups = Groups();
        ASSERT_FALSE(groups.empty());
        root = groups.front();
        ASSERT_EQ(dp->AddPlayerToGroup(root, player), DP_OK);
    }

    void MakePlayer(const char* name) {
        // DPNAME holds pointers to writable characters, hence the copy; the same text serves as
        // short and as long name.
        std::string n = name;
        DPNAME dn{kDpNameSize, 0, n.data(), n.data()};
        ASSERT_EQ(dp->CreatePlayer(&player, &dn, nullptr, nullptr, 0, 0), DP_OK);
        ASSERT_NE(player, 0u);
    }

    using Entry = std::pair<DPID, std::string>;
    // Static, so that it can be passed as a plain callback; the target vector travels in `ctx`.
    // The name is copied into a string and TRUE asks for the next entry.
    static BOOL Collect(DPID id, DWORD, const DPNAME* n, DWORD, void* ctx) {
        static_cast<std::vector<Entry>*>(ctx)->emplace_back(id, n->lpszShortNameA);
        return TRUE;
    }
    std::vector<Entry> GroupEntries() {
        std::vector<Entry> out;
        dp->EnumGroups(nullptr, Collect, &out, 0);
        return out;
    }
    std::vector<Entry> PlayerEntries() {
        std::vector<Entry> out;
        dp->EnumPlayers(nullptr, Collect, &out, 0);
        return out;
    }
    // The result of the enumeration is not checked: a group that does not exist gives an empty
    // list, like one without members.
    std::vector<Entry> MemberEntries(DPID group) {
        std::vector<Entry> out;
        dp->EnumGroupPlayers(group, nullptr, Collect, &out, 0);
        return out;
    }
    std::vector<DPID> Groups() {
        std::vector<DPID> ids;
        for (auto& e : GroupEntries()) {
            ids.push_back(e.first);
        }
        return ids;
    }
    std::vector<DPID> Members(DPID group) {
        std::vector<DPID> ids;
        for (auto& e : MemberEntries(group)) {
            ids.push_back(e.first);
        }
        return ids;
    }

    // Sends as this participant's own player. The result is returned unchecked because some tests
    // expect a refusal.
    HRESULT Say(DPID to, const std::string& text) {
        std::string t = text;
        DPCHAT chat{kDpChatSize, 0, t.data()};
        return dp->SendChatMessage(player, to, 0, &chat);
    }
    // Takes the id as an argument, so a test can also try to rename a player that belongs to
    // someone else.
    HRESULT Rename(DPID who, const std::string& name) {
        std::string n = name;
        DPNAME dn{kDpNameSize, 0, n.data(), n.data()};
        return dp->SetPlayerName(who, &dn, 0);
    }
    DPID NewGroup(const std::string& name) {
        std::string n = name;
        DPNAME dn{kDpNameSize, 0, n.data(), n.data()};
        DPID id = 0;
        EXPECT_EQ(dp->CreateGroup(&id, &dn, nullptr, 0, 0), DP_OK);
        return id;
    }

    // Takes one message if one waits (the dispatcher's buffer rule), false when none does.
    bool TakeOne(Msg& out) {
        DWORD count = 0;
        dp->GetMessageCount(player, &count);
        if (count == 0) {
            return false;
        }
        DWORD size = static_cast<DWORD>(buffer_.size());
        // 99 is a value that Receive has to overwrite; without it the check for DPID_SYSMSG, which
        // is 0, would pass even if `from` were never written.
        DPID from = 99, to = 0;
        HRESULT hr = dp->Receive(&from, &to, DPRECEIVE_ALL, buffer_.data(), &size);
        // A failed attempt leaves the message queued and puts the needed size into `size`. So the
        // buffer grows to exactly that and the second call gets the same message; the buffer never
        // shrinks again.
        if (hr == DPERR_BUFFERTOOSMALL) {
            buffer_.resize(size);
            hr = dp->Receive(&from, &to, DPRECEIVE_ALL, buffer_.data(), &size);
        }
        EXPECT_EQ(hr, DP_OK);
        EXPECT_EQ(from, DPID_SYSMSG);
        out = Decode(buffer_, size);
        return true;
    }

    // Does not wait. For changes made by other participants, call SyncAll or Take first, or they
    // may still be on their way.
    std::vector<Msg> Drain() {
        std::vector<Msg> out;
        Msg m;
        while (TakeOne(m)) {
            out.push_back(m);
        }
        return out;
    }

    // Messages until (not including) the chat line `marker`, waiting up to 5 s for it.
    std::vector<Msg> UntilMarker(const std::string& marker) {
        std::vector<Msg> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            Msg m;
            if (!TakeOne(m)) {
                // Sleeps until a message waits, but for 50 ms at most, so that the deadline is
                // checked again even if nothing arrives.
                pollfd p{dp->GetWakeupDescriptor(), POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            // The marker is taken from the queue but not returned; whatever was queued behind it
            // stays there for the next call.
            if (m.type == DPSYS_CHAT && m.text == marker) {
                return out;
            }
            out.push_back(m);
        }
        ADD_FAILURE() << "marker " << marker << " never arrived";
        return out;
    }

    // Waits until `n` messages have arrived (up to `timeout`) and takes them.
    std::vector<Msg> Take(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::vector<Msg> out;
        // Running out of time is no failure here: the vector is just shorter than `n`, and the
        // caller's comparison shows what is missing. Messages beyond `n` stay queued.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            Msg m;
            if (TakeOne(m)) {
                out.push_back(m);
                continue;
            }
            pollfd p{dp->GetWakeupDescriptor(), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return out;
    }

    void Release() {
        // May be called again, as the destructor does after a test has released the Peer early.
        // `player` and `root` keep their values.
        if (dp) {
            dp->Release();
        }
        dp = nullptr;
    }

    IDirectPlay4A* dp = nullptr;
    DPID player = 0;
    DPID root = 0;

  private:
    session::Settings settings_;
    // Starts smaller than a record that carries a name, so the first such message goes through the
    // retry in TakeOne.
    std::vector<char> buffer_ = std::vector<char>(16);
};

// Everything each client's queue got before this point: the host's marker line to everyone.
inline std::vector<std::vector<Msg>> SyncAll(Peer& host, std::vector<Peer*> clients) {
    // Static, so no two calls in a process share a marker: the first sends "#sync-1", the next
    // "#sync-2", and a line left from an earlier sync cannot end a later one.
    static int n = 0;
    std::string marker = "#sync-" + std::to_string(++n);
    // The sender does not get its own line, so the host's queue is neither marked nor emptied
    // here; tests drain it themselves. The result holds one vector per client, in the order of
    // `clients`.
    EXPECT_EQ(host.Say(DPID_ALLPLAYERS, marker), DP_OK);
    std::vector<std::vector<Msg>> out;
    for (Peer* c : clients) {
        out.push_back(c->UntilMarker(marker));
    }
    return out;
}

}  // namespace parlix::test
