// A recording window layer for tests: defines every function of core/window.h over plain records
// of dialogs and controls, so that tests can read what the core showed (list contents, selections,
// edit texts, check states, texts set, message boxes) and act as a user would.
//
// Constructing a RecordingWindow installs it as the one the window functions use; its destructor
// uninstalls it. Without one installed, every window function does nothing and returns 0 (and
// MessageBoxA returns IDOK).
//
// Dialogs made by CreateDialogParamA have exactly the controls of their template (lists with
// LBS_SORT keep their entries sorted). Dialogs made by CreateBareDialog make a control the first
// time an id is addressed; there lists 1000 and 1001 sort and every other list appends.
// Sorting compares case-insensitively, as the platform's sorted lists do; equal entries keep the
// order of addition.
//
// Single-threaded, like the programs it stands in for.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/window.h"

namespace doubles {

// One message sent to a control or a dialog, with its text argument decoded where it has one.
struct SentMessage {
    int controlId = 0;  // 0: sent to the dialog itself
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::string text;  // LB_ADDSTRING, EM_REPLACESEL, WM_SETTEXT
    LRESULT result = 0;
};

struct RecordedControl {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    bool sorted = false;
    bool checkBox = false;
    std::string templateText;
    // Lists.
    std::vector<std::string> items;
    std::vector<LPARAM> itemData;         // LB_SETITEMDATA, beside items (0 until set)
    int selection = -1;                   // the selected entry, -1 for none
    std::optional<WPARAM> lastSetCurSel;  // the index last asked for with LB_SETCURSEL
    // Edit lines, buttons, static texts.
    std::string text;
    std::size_t selectionStart = 0;  // edit selection, in bytes, start <= end
    std::size_t selectionEnd = 0;
    std::optional<WPARAM> limit;  // EM_LIMITTEXT
    WPARAM check = BST_UNCHECKED;
};

struct RecordedMessageBox {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
};

struct RecordedWindow {
    HWND handle = nullptr;
    std::string templateName;  // empty for a bare dialog
    const DialogTemplate* dialogTemplate = nullptr;
    DLGPROC procedure = nullptr;
    HWND parent = nullptr;
    LPARAM initParam = 0;
    bool visible = false;
    std::optional<int> showCommand;
    bool enabled = true;
    std::string text;  // WM_SETTEXT on the dialog
    std::map<int, std::unique_ptr<RecordedControl>> controls;
    std::vector<SentMessage> messages;  // every message sent to it or one of its controls
};

class RecordingWindow {
  public:
    RecordingWindow();
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    static RecordingWindow* Current();

    // A dialog without template and without procedure (for tests of code that only addresses
    // controls through a window handle). A procedure may be given.
    HWND CreateBareDialog(DLGPROC procedure = nullptr);

    // ---- Reading what was shown ----
    RecordedWindow* Window(HWND dialog);
    RecordedControl* Control(HWND dialog, int id);  // null when the dialog has no such control
    std::vector<std::string> Items(HWND dialog, int id);
    std::string Text(HWND dialog, int id);
    WPARAM Check(HWND dialog, int id);
    int Selection(HWND dialog, int id);
    std::vector<RecordedWindow*> Dialogs();  // in order of creation

    std::vector<RecordedMessageBox> messageBoxes;  // in the order shown
    // Runs while a box is "open", after it has been recorded; what it does happens during the box.
    std::function<void(const RecordedMessageBox&)> whileMessageBoxOpen;
    int openMessageBoxes = 0;  // boxes open right now (nested boxes count)

    // ---- Registration and resources ----
    bool failRegisterClass = false;
    int registeredClasses = 0;  // registrations asked for, refused ones too
    int defWindowProcCalls = 0;
    bool failCreateDialog = false;

    // ---- Acting as the user ----
    // Types into an edit line: replaces its text, clipped to the limit set by EM_LIMITTEXT.
    void Type(HWND dialog, int id, std::string_view text);
    // Selects a list entry by index, or by text (the first equal entry); -1 selects none.
    void Select(HWND dialog, int id, int index);
    bool SelectText(HWND dialog, int id, std::string_view text);
    // Clicks a button: a check box toggles itself, then the dialog procedure gets WM_COMMAND with
    // the id at once (Click) or through the queue (PostClick). Returns the procedure's result.
    INT_PTR Click(HWND dialog, int id);
    void PostClick(HWND dialog, int id);
    // Posts any message to the queue.
    void Post(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // ---- The queue ----
    std::deque<MSG> queue;
    std::optional<int> quitCode;  // PostQuitMessage's code, once posted
    std::vector<MSG> dispatched;
    int translated = 0;
    int peeks = 0;
    // Called by WaitForInputOrDescriptor (the main loop's idle wait) with the descriptor it was
    // given; a test posts input or queues session messages here.
    std::function<void(int descriptor)> onIdleWait;
    int idleWaits = 0;
    // Safety against a loop that never ends: after this many idle waits, or when GetMessageA
    // finds the queue empty, the double posts WM_QUIT with code -1 and sets runaway.
    int idleWaitLimit = 100000;
    bool runaway = false;

    // Used by the window functions.
    RecordedWindow* Find(HWND handle);
    RecordedControl* FindControl(HWND handle, RecordedWindow** owner);
    RecordedControl* ControlOf(RecordedWindow& window, int id);
    HWND HandleOf(const RecordedControl& control) const;
    HWND Create(const DialogTemplate* dialogTemplate, DLGPROC procedure, HWND parent,
                LPARAM initParam);
    LRESULT SendToControl(RecordedWindow& window, RecordedControl& control, UINT message,
                          WPARAM wParam, LPARAM lParam);

  private:
    std::vector<std::unique_ptr<RecordedWindow>> windows_;
};

}  // namespace doubles
