// The styles of the main window and of its kinds of control, which both programs' templates use.
// Plain constants.
#pragma once

#include <cstdint>

#include "core/dialog_template.h"

namespace main_window_style {

inline constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
inline constexpr std::uint32_t kSortedList =
    kChild | LBS_SORT | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
inline constexpr std::uint32_t kChatLog = kChild | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
inline constexpr std::uint32_t kEditLine = kChild | ES_LEFT | WS_BORDER | ES_AUTOHSCROLL;
inline constexpr std::uint32_t kPushButton = kChild | BS_PUSHBUTTON;
inline constexpr std::uint32_t kCheckBox = kChild | BS_AUTOCHECKBOX;
inline constexpr std::uint32_t kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP;
// A top-level window with caption, close box and minimize box, and a fixed frame.
inline constexpr std::uint32_t kDialog =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT;

}  // namespace main_window_style
