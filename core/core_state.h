// The chat core's process-wide state, all in one place: one of each per program, at its start value
// (zero, null, empty) when the program starts, used only from the program's one thread. The
// operations on it are declared beside their subject (chat_model.h, session_events.h,
// main_window.h, startup.h); tests return all of it to its start values with ResetCoreState
// (tests/core/reset_core_state.h).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "core/application_identity.h"
#include "core/session_interface.h"
#include "core/text_field.h"
#include "core/window.h"

struct PlayerNode;   // core/chat_model.h
struct ProgramRole;  // core/program_role.h

// --- Who this program is --------------------------------------------------------------------

// The host's or the client's role; set once by main, before start-up.
extern const ProgramRole* programRole;

// --- The session ----------------------------------------------------------------------------

// The program's session object; created by SelectTcpIpConnection, released by the close handling.
extern IDirectPlay4A* directPlay;
// A copy of the chosen connection's data (it points into connectionBlock); lives until the
// program ends.
extern void* connectionData;
// Owns the block connectionData designates.
extern std::unique_ptr<std::byte[]> connectionBlock;
// The block every message is received into (malloc'd), regrown only when the session reports it
// too small; never released before the program ends.
extern void* receiveBuffer;
// The receive buffer's size in bytes, as the last Receive reported it.
extern DWORD receiveBufferSize;
// The session's count of messages waiting for the local player, as the main loop last read it.
extern DWORD pendingMessageCount;

// --- The roster ---------------------------------------------------------------------------

// The roster: a doubly linked list headed by the local player's node, in order of addition. Each
// node owns its successor, so the head owns the whole list.
extern std::unique_ptr<PlayerNode> localPlayer;

// --- The channel table ----------------------------------------------------------------------
// Parallel arrays; entries 0 .. channelCount-1 are in use, the rest keep what they last held.

// Each channel's short name.
extern std::array<TextField, parlix::kMaxChannels> channelNames;
// Each channel's name record; its name pointers designate the entry's own channelNames text.
extern std::array<DPNAME, parlix::kMaxChannels> channelNameRecords;
// Each channel's group id in the session.
extern std::array<DPID, parlix::kMaxChannels> channelIds;
// The number of entries in use.
extern int channelCount;
// The index of the channel the local player is in.
extern int currentChannel;

// --- Lists, lines and scratch -----------------------------------------------------------------

// The chat log's line counter (the lines themselves live in list 1030).
extern int chatLineCount;
// Running index of the enumeration callbacks; whoever starts one of them sets it to 0 first.
extern int enumIndex;
// The number of players the users list was last filled with, plus those created since.
extern int listedUserCount;
// Scratch text for reading edit lines and composing lines; never outlives the operation.
extern TextField textBuffer;
// Send's text as read from the message line, and the record it hands to the session (whose
// message pointer designates messageText).
extern TextField messageText;
extern DPCHAT chatRecord;
// Host: true while Global Message is checked; Send then addresses every player.
extern bool globalMessage;

// --- The window and the main loop -------------------------------------------------------------

// The module WinMain was handed (the program's dialog templates).
extern HINSTANCE programInstance;
// The window class WinMain registers for the main window.
extern WNDCLASSA windowClass;
// The main window; null until its creation has returned.
extern HWND mainWindow;
// The message the main loop last took from the queue; the quit request's wParam is the exit code.
extern MSG loopMessage;
