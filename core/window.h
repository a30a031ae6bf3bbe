// The window operations the chat core relies on: a modeless dialog built from a template, its
// controls reached by numeric id, modal message boxes and the thread's message queue. Declared here
// with the platform's names and message numbers; gui/ defines them on Qt Widgets, the tests link a
// recording double instead.
//
// Rules every implementation keeps:
// - A null window handle makes every control operation a no-op that delivers nothing and returns 0
//   (GetDlgItem(nullptr, id) is null). MessageBoxA is not a control operation: a null owner shows a
//   box without owner.
// - Texts are zero-terminated UTF-8; list entries hold at most 259 bytes.
// - Everything runs on the program's one thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/dialog_template.h"
#include "core/platform_types.h"

struct HWND__;
using HWND = HWND__*;
struct HICON__;
using HICON = HICON__*;
struct HCURSOR__;
using HCURSOR = HCURSOR__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using ATOM = std::uint16_t;
using WORD = std::uint16_t;

// The program instance: the module whose dialog templates CreateDialogParamA looks up by name.
struct ProgramModule;
using HINSTANCE = const ProgramModule*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

inline constexpr WORD LOWORD(WPARAM value) {
    return static_cast<WORD>(value & 0xFFFF);
}
inline constexpr WORD HIWORD(WPARAM value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}

// Window messages.
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
// To a dialog: wParam a control's handle and lParam nonzero move the keyboard focus there.
inline constexpr UINT WM_NEXTDLGCTL = 0x0028;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_CLEAR = 0x0303;

// Edit control messages.
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_REPLACESEL = 0x00C2;
inline constexpr UINT EM_GETLINE = 0x00C4;
inline constexpr UINT EM_LIMITTEXT = 0x00C5;

// Button messages.
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;

// List box messages.
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_DELETESTRING = 0x0182;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_GETITEMDATA = 0x0199;
inline constexpr UINT LB_SETITEMDATA = 0x019A;
inline constexpr LRESULT LB_ERR = -1;
// What this program's list boxes keep as an entry's item data (LB_SETITEMDATA, 0 until set): the
// entry's kind, which the window draws in a way no entry's text can imitate. Only the program
// sets it, never a text it shows.
inline constexpr LPARAM kPlainEntry = 0;
inline constexpr LPARAM kNoticeEntry = 1;  // a line the program composed: joins, leaves, renames
inline constexpr LPARAM kHostPlayerEntry = 2;  // a line or a name of the session host's player
// The notification in a WM_COMMAND's high word when an entry of an LBS_NOTIFY list is picked:
// double-clicked, or Enter pressed in the list.
inline constexpr WORD LBN_DBLCLK = 2;

// Message box types.
inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr int IDOK = 1;

inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

inline constexpr int SW_SHOWNORMAL = 1;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr int DLGWINDOWEXTRA = 30;
inline constexpr int COLOR_BTNFACE = 15;
inline const char* const IDC_ARROW = reinterpret_cast<const char*>(std::uintptr_t{32512});

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

// The module of a program: its name and its dialog templates.
struct ProgramModule {
    const char* name;
    std::span<const DialogTemplate> dialogs;
};

ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
HICON LoadIconA(HINSTANCE hInstance, const char* lpIconName);
HCURSOR LoadCursorA(HINSTANCE hInstance, const char* lpCursorName);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Builds a modeless dialog from the module's template of that name. The dialog procedure receives
// WM_INITDIALOG before this returns. Returns null when there is no such template.
HWND CreateDialogParamA(HINSTANCE hInstance, const char* lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Disables every control of the window and stops it from delivering commands.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);

HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);

// Modal: returns IDOK once the user has dismissed the box.
int MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption, UINT uType);

// The queue. Commands of a dialog arrive as posted WM_COMMAND (control id in the low word),
// a close request as posted WM_CLOSE; DispatchMessageA hands them to the dialog procedure.
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Returns 0 for WM_QUIT, nonzero otherwise; blocks while the queue is empty.
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
void PostQuitMessage(int nExitCode);

// Sleeps until window input waits or descriptor (when not -1) becomes readable, whichever comes
// first. The descriptor is watched only during this call, so a nested loop inside a modal box never
// wakes up for it.
void WaitForInputOrDescriptor(int descriptor);
