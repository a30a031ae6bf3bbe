// The records a session delivers into a caller's buffer (Receive, GetPlayerName): the fixed record
// first, then what it points at, every inner pointer pointing into that same buffer, so that a
// reader needs nothing but the buffer. The one writer of that layout: the service lays its
// messages out with it, and the test double that stands in for the service does too.
#pragma once

#include <string_view>

#include "core/session_interface.h"

namespace parlix::records {

// One system message by what its record carries; which fields count depends on `type`.
struct SystemMessage {
    DWORD type = 0;
    DWORD playerType = 0;  // creation, destruction, renaming
    DPID id = 0;           // the player or group created, destroyed or renamed; chat: the sender
    DPID group = 0;        // membership: the group; chat: the group addressed
    DPID player = 0;       // membership: the player; chat: the player addressed
    DWORD currentPlayers = 0;  // creation
    std::string_view text{};   // creation and renaming: the name (short and long); chat: the line
};

// The bytes the message's record takes in a buffer.
DWORD RecordSize(const SystemMessage& message);
// Writes the record into `buffer`, which holds at least RecordSize(message) bytes. A buffer
// aligned for any type (as malloc gives) leaves every inner record aligned too.
void LayOutRecord(const SystemMessage& message, void* buffer);

// A name record: a DPNAME followed by the name, both of its names pointing at it.
DWORD NameRecordSize(std::string_view name);
void LayOutNameRecord(std::string_view name, void* buffer);

}  // namespace parlix::records
