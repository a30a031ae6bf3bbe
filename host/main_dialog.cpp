// The host's dialog template "PARLIX": the shared controls, then the host's own, in tab order.
#include <array>

#include "core/chat_model.h"
#include "core/main_window.h"
#include "core/main_window_styles.h"
#include "core/session_events.h"
#include "host/host_program.h"

namespace host {

namespace {

using namespace main_window_style;

// One-letter kinds for the second column of the table below; they must stand before it, as its
// rows are constant expressions built from them.
constexpr auto L = ControlKind::ListBox;
constexpr auto E = ControlKind::Edit;
constexpr auto B = ControlKind::Button;
constexpr auto S = ControlKind::Static;

// id, kind, style, text, x, y, width, height, accessible name, command Enter sends
constexpr std::array kControls{
    ControlTemplate{kUsersList, L, kSortedList, nullptr, 263, 7, 80, 122, "Users", 0},
    ControlTemplate{kChannelList, L, kSortedList, nullptr, 263, 131, 80, 116, "Channels", 0},
    ControlTemplate{kChatLogList, L, kChatLog, nullptr, 7, 37, 253, 224, "Chat log", 0},
    ControlTemplate{kMessageLine, E, kEditLine, nullptr, 7, 267, 204, 13, "Message", kSendButton},
    ControlTemplate{kSendButton, B, kPushButton, "Send", 211, 266, 50, 14, nullptr, 0},
    ControlTemplate{kNameLine, E, kEditLine, nullptr, 7, 7, 85, 13, "Name", kChangeNameButton},
    ControlTemplate{kChangeNameButton, B, kPushButton, "Change Name", 95, 7, 50, 14, nullptr, 0},
    ControlTemplate{kJoinChannelButton, B, kPushButton, "Join Channel", 281, 249, 50, 14, nullptr,
                    0},
    ControlTemplate{kShowAllUsersBox, B, kCheckBox, "Show All Users", 199, 24, 63, 10, nullptr, 0},
    ControlTemplate{kGlobalMessageBox, B, kCheckBox, "Global Message", 272, 268, 67, 10, nullptr,
                    0},
    ControlTemplate{kDeleteChannelButton, B, kPushButton, "Delete Channel", 145, 21, 53, 14,
                    nullptr, 0},
    ControlTemplate{kAddChannelButton, B, kPushButton, "Add Channel", 95, 21, 50, 14, nullptr, 0},
    ControlTemplate{kChannelNameLine, E, kEditLine, nullptr, 7, 20, 86, 14, "Channel name",
                    kAddChannelButton},
    ControlTemplate{-1, S, kLabel, "Total Users Online", 152, 10, 59, 8, nullptr, 0},
    ControlTemplate{kTotalUsersField, E, kEditLine | ES_READONLY, nullptr, 219, 8, 40, 14,
                    "Total Users Online", 0},
};

// Refers to the table above by name, so a control added there needs no change here as long as it
// fits. The lists reach furthest right, to 263 + 80 = 343 of 350, and the Send button reaches
// lowest, to 266 + 14 = 280 of 287, which leaves a margin of 7 on both sides.
constexpr std::array kDialogs{
    DialogTemplate{"PARLIX", kDialog, "Parlix!", "MS Sans Serif", 8, 0, 0, 350, 287, kControls},
};

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// host_program.h is what lets main take the address of this one and of kRole.
const ProgramModule kModule{"parlix-host", kDialogs};

// main points programRole here before it calls WinMain. Both functions report by their result:
// InitDirectPlay gives false as soon as a set-up step fails, HandleHostCommand gives false for a
// control id that is not one of its three.
const ProgramRole kRole{true, "Welcome to Parlix 1.0!", InitDirectPlay, HandleHostCommand};

}  // namespace host
