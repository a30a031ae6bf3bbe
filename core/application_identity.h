// What makes a session Parlix's: the application its sessions are created and searched under, the
// connection the programs pick from the session service, the session the host opens, its root
// channel and its limits, and the players the two programs create. Everything that opens, joins or
// searches (the programs, parlix-cli, the test peer, the benchmark, the tests) takes them from
// here, so that none of them can drift from the others. Header only, on top of the platform types
// alone, so that parts that do not link the chat core may include it.
#pragma once

#include "core/session_interface.h"

namespace parlix {

// {6DFA4F0C-9605-11D3-82FA-00009482AAC4}: Hello and the discovery search both carry it.
inline constexpr GUID kApplicationGuid = {
    0x6DFA4F0C, 0x9605, 0x11D3, {0x82, 0xFA, 0x00, 0x00, 0x94, 0x82, 0xAA, 0xC4}};

// The one connection the session service offers, by the name the programs look it up by.
inline constexpr char kConnectionName[] = "Internet TCP/IP Connection For DirectPlay";

inline constexpr char kSessionName[] = "Parlix!";
// The host creates it first, so the session lists it first: that is how joiners find it.
inline constexpr char kRootChannelName[] = "Parlix";
// The session's dwMaxPlayers; the host's own player counts.
inline constexpr DWORD kMaxPlayers = 200;
// The programs' channel table holds this many, so the host's service creates no more groups.
inline constexpr int kMaxChannels = 200;

inline constexpr char kHostPlayerName[] = "Admin";
inline constexpr char kClientPlayerName[] = "Newbie";

}  // namespace parlix
