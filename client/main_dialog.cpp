// The client's dialog template "PARLIX": the shared controls, in tab order.
#include <array>

#include "client/client_program.h"
#include "core/chat_model.h"
#include "core/main_window.h"
#include "core/main_window_styles.h"

namespace client {

namespace {

using namespace main_window_style;

// Short names for the kind column of kControls.
constexpr auto L = ControlKind::ListBox;
constexpr auto E = ControlKind::Edit;
constexpr auto B = ControlKind::Button;

// id, kind, style, text, x, y, width, height, accessible name, command Enter sends
constexpr std::array kControls{
    ControlTemplate{kUsersList, L, kSortedList, nullptr, 262, 7, 80, 122, "Users", 0},
    ControlTemplate{kChannelList, L, kSortedList, nullptr, 262, 131, 80, 116, "Channels", 0},
    ControlTemplate{kChatLogList, L, kChatLog, nullptr, 7, 23, 253, 224, "Chat log", 0},
    ControlTemplate{kMessageLine, E, kEditLine, nullptr, 7, 250, 204, 13, "Message", kSendButton},
    ControlTemplate{kSendButton, B, kPushButton, "Send", 211, 249, 50, 14, nullptr, 0},
    ControlTemplate{kNameLine, E, kEditLine, nullptr, 7, 7, 85, 13, "Name", kChangeNameButton},
    ControlTemplate{kChangeNameButton, B, kPushButton, "Change Name", 95, 7, 50, 14, nullptr, 0},
    ControlTemplate{kJoinChannelButton, B, kPushButton, "Join Channel", 274, 249, 50, 14, nullptr,
                    0},
    ControlTemplate{kShowAllUsersBox, B, kCheckBox, "Show All Users", 197, 10, 63, 10, nullptr, 0},
};

// The width of 349 leaves the same margin on both sides: the right-hand lists end at 262 + 80 =
// 342, 7 short of the edge, and the chat log starts at 7. A wider control needs both changed.
constexpr std::array kDialogs{
    DialogTemplate{"PARLIX", kDialog, "Parlix!", "MS Sans Serif", 8, 0, 0, 349, 273, kControls},
};

}  // namespace

// The extern declaration in the included header gives this constant external linkage; a const at
// namespace scope would otherwise be visible only here, and main could not link to it.
const ProgramModule kModule{"parlix-client", kDialogs};

// main stores this address in programRole before it calls WinMain.
const ProgramRole kRole{false, "Welcome to Parlix verison 1.0", InitDirectPlay, nullptr};

}  // namespace client
