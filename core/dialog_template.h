// A dialog template: the window's caption, font, frame and size, and its controls in template
// (and tab) order, with positions and sizes in dialog units. host/ and client/ each keep one; the
// window layer builds a dialog from it. Plain constant data.
#pragma once

#include <cstdint>
#include <span>

// Window and control styles, with the platform's bit values.
inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_BORDER = 0x00800000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr std::uint32_t WS_VSCROLL = 0x00200000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;
inline constexpr std::uint32_t DS_MODALFRAME = 0x80;
inline constexpr std::uint32_t DS_SETFONT = 0x40;
inline constexpr std::uint32_t LBS_NOTIFY = 0x0001;
inline constexpr std::uint32_t LBS_SORT = 0x0002;
inline constexpr std::uint32_t LBS_NOINTEGRALHEIGHT = 0x0100;
inline constexpr std::uint32_t ES_LEFT = 0x0000;
inline constexpr std::uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr std::uint32_t ES_READONLY = 0x0800;
inline constexpr std::uint32_t BS_PUSHBUTTON = 0x0000;
inline constexpr std::uint32_t BS_AUTOCHECKBOX = 0x0003;
inline constexpr std::uint32_t SS_LEFT = 0x0000;

enum class ControlKind { ListBox, Edit, Button, Static };

struct ControlTemplate {
    int id;  // -1 for a control without id (a label)
    ControlKind kind;
    std::uint32_t style;
    const char* text;  // null for none
    int x, y, width, height;
    // What a screen reader calls the control when it has no text of its own (lists, edit lines).
    const char* accessibleName;
    // For an edit line: the command that Enter in it sends, as WM_COMMAND with this id (0: none).
    int enterCommandId;
};

struct DialogTemplate {
    const char* name;
    std::uint32_t style;
    const char* caption;
    const char* fontName;
    int fontPointSize;
    int x, y, width, height;
    std::span<const ControlTemplate> controls;
};
