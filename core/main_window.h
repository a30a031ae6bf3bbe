// The main window's dialog procedure and the steps its commands share.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/core_state.h"
#include "core/text_field.h"
#include "core/window.h"

// Control ids of the shared template.
inline constexpr int kMessageLine = 1025;
inline constexpr int kSendButton = 1031;
inline constexpr int kNameLine = 1002;
inline constexpr int kChangeNameButton = 1003;
inline constexpr int kJoinChannelButton = 1004;
inline constexpr int kShowAllUsersBox = 1006;
// The host's own controls.
inline constexpr int kGlobalMessageBox = 1007;
inline constexpr int kDeleteChannelButton = 1008;
inline constexpr int kAddChannelButton = 1009;
inline constexpr int kChannelNameLine = 1010;

inline constexpr int kMessageLineLimit = 240;

// Once the close handling has run, the roster and the session are gone: nothing may use them,
// whatever input was still queued (the dialog procedure's and the main loop's guard).
bool SessionGone();

INT_PTR MainDialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);

// Reads line 0 of an edit control into text (at most 259 bytes); returns the bytes read.
std::size_t ReadLine(HWND editControl, TextField& text);
void ClearLine(HWND editControl);
std::optional<int> FindChannelByName(std::string_view name);
// The table index of the channel the channel list has selected, found by the entry's text (read
// into textBuffer); none when nothing is selected, the text cannot be read or no channel has it.
std::optional<int> FindSelectedChannel();
