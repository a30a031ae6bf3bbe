/*
 * Stands in for the window, dialog and message-queue calls of the Win32 API, so that tests can
 * drive dialog code without a screen. The free functions at the end look up the installed
 * RecordingWindow and work on its records; with none installed they return neutral values.
 * Messages to a control go through SendToControl, which imitates list boxes, edits and check boxes
 * and logs each message with its result. Tests play the user through Type, Select, Click and
 * PostClick, which change control state directly and call or queue the dialog procedure. Posted
 * messages wait in one queue that PeekMessageA, GetMessageA and DispatchMessageA serve. A
 * RecordingWindow must therefore be constructed before the code under test makes its first call.
 */
#include "tests/doubles/recording_window.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/text_field.h"

namespace doubles {
namespace {

// The recorder that the free functions use. It is not owned here: the constructor sets it and the
// destructor clears it.
RecordingWindow* installed = nullptr;

// A null pointer counts as empty text, so messages without a string can be logged like the others.
std::string TextOf(LPARAM lParam) {
    const char* text = reinterpret_cast<const char*>(lParam);
    return text ? std::string(text) : std::string();
}

// The platform's sorted lists compare without regard to case.
bool SortsBefore(const std::string& a, const std::string& b) {
    // The casts to unsigned char are needed because std::tolower is undefined for negative values,
    // which bytes above 127 become where char is signed.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

// WPARAM is unsigned, so an index of -1 arrives as a huge number and fails this single comparison.
bool IsValidIndex(const std::vector<std::string>& items, WPARAM index) {
    return index < items.size();
}

}  // namespace

// The newest recorder replaces any earlier one as the target of the free functions.
RecordingWindow::RecordingWindow() {
    installed = this;
}

RecordingWindow::~RecordingWindow() {
    // Only the installed recorder uninstalls itself, so destroying an older one does not cut off a
    // newer one. An earlier recorder is not put back.
    if (installed == this) {
        installed = nullptr;
    }
}

RecordingWindow* RecordingWindow::Current() {
    return installed;
}

HWND RecordingWindow::Create(const DialogTemplate* dialogTemplate, DLGPROC procedure, HWND parent,
                             LPARAM initParam) {
    auto window = std::make_unique<RecordedWindow>();
    // The handle is the address of the heap record. The vector holds owning pointers, so growing
    // it moves those and not the records, and handles stay valid.
    window->handle = reinterpret_cast<HWND>(window.get());
    window->dialogTemplate = dialogTemplate;
    window->procedure = procedure;
    window->parent = parent;
    window->initParam = initParam;
    if (dialogTemplate) {
        window->templateName = dialogTemplate->name ? dialogTemplate->name : "";
        window->text = dialogTemplate->caption ? dialogTemplate->caption : "";
        window->visible = (dialogTemplate->style & WS_VISIBLE) != 0;
        for (const ControlTemplate& c : dialogTemplate->controls) {
            // Controls with a negative id, such as -1, get no record, so a lookup by that id in a
            // template dialog finds nothing.
            if (c.id < 0) {
                continue;
            }
            auto control = std::make_unique<RecordedControl>();
            control->id = c.id;
            control->kind = c.kind;
            control->sorted = c.kind == ControlKind::ListBox && (c.style & LBS_SORT) != 0;
            // The button type is a number in the low four bits, not a flag. It has to be masked
            // and compared whole, since other types, such as a group box, share bits with
            // BS_AUTOCHECKBOX.
            control->checkBox =
                c.kind == ControlKind::Button && (c.style & 0x0F) == BS_AUTOCHECKBOX;
            control->templateText = c.text ? c.text : "";
            // Lists and edits start with empty text; what the template gave them is kept only in
            // templateText.
            if (c.kind != ControlKind::ListBox && c.kind != ControlKind::Edit) {
                control->text = control->templateText;
            }
            window->controls[c.id] = std::move(control);
        }
    }
    windows_.push_back(std::move(window));
    return windows_.back()->handle;
}

// Passing no template is what lets ControlOf make controls on demand later.
HWND RecordingWindow::CreateBareDialog(DLGPROC procedure) {
    return Create(nullptr, procedure, nullptr, 0);
}

// Handles are compared and not dereferenced, so an unknown or stale value simply yields null.
RecordedWindow* RecordingWindow::Find(HWND handle) {
    if (!handle) {
        return nullptr;
    }
    for (auto& window : windows_) {
        if (window->handle == handle) {
            return window.get();
        }
    }
    return nullptr;
}

// Searches the controls of every window, because a control handle does not say which dialog it
// belongs to. The owner is written only when a control is found.
RecordedControl* RecordingWindow::FindControl(HWND handle, RecordedWindow** owner) {
    if (!handle) {
        return nullptr;
    }
    for (auto& window : windows_) {
        for (auto& [id, control] : window->controls) {
            if (reinterpret_cast<HWND>(control.get()) == handle) {
                if (owner) {
                    *owner = window.get();
                }
                return control.get();
            }
        }
    }
    return nullptr;
}

// The inverse of FindControl: a control's handle is its own address, and the const is dropped only
// because HWND has none.
HWND RecordingWindow::HandleOf(const RecordedControl& control) const {
    return reinterpret_cast<HWND>(const_cast<RecordedControl*>(&control));
}

// Finds a control, or in a bare dialog makes one on first use, so tests need not declare the ids
// they touch. Use Control instead for a lookup that must not add anything.
RecordedControl* RecordingWindow::ControlOf(RecordedWindow& window, int id) {
    auto found = window.controls.find(id);
    if (found != window.controls.end()) {
        return found->second.get();
    }
    if (window.dialogTemplate) {
        return nullptr;  // a dialog from a template has only the template's controls
    }
    auto control = std::make_unique<RecordedControl>();
    control->id = id;
    control->kind = ControlKind::Static;
    // Bare dialogs have no styles to read, so the two sorted lists are known by id.
    control->sorted = id == 1000 || id == 1001;
    RecordedControl* made = control.get();
    window.controls[id] = std::move(control);
    return made;
}

// Applies one message to the control's state, then logs it with its result. Messages without a
// case here change nothing and return 0, but are still logged.
LRESULT RecordingWindow::SendToControl(RecordedWindow& window, RecordedControl& control,
                                       UINT message, WPARAM wParam, LPARAM lParam) {
    // Text is copied into the log by the cases that carry it, because the pointer in lParam may
    // not outlive the call.
    SentMessage sent{control.id, message, wParam, lParam, {}, 0};
    LRESULT result = 0;
    switch (message) {
        case LB_ADDSTRING: {
            sent.text = TextOf(lParam);
            // The log keeps the full text, while the list stores only what ClipUtf8 leaves of it.
            const std::string entry(ClipUtf8(sent.text, kTextFieldCapacity));
            auto at = control.items.end();
            if (control.sorted) {
                // The upper bound puts an entry after its equals: adding "bob" to a list holding
                // "Bob" gives index 1.
                at = std::upper_bound(control.items.begin(), control.items.end(), entry,
                                      SortsBefore);
            }
            at = control.items.insert(at, entry);
            result = at - control.items.begin();
            // itemData runs parallel to items, so each insertion, deletion and reset must change
            // both at the same index. New entries start with 0.
            control.itemData.insert(control.itemData.begin() + result, 0);
            break;
        }
        case LB_DELETESTRING:
            if (IsValidIndex(control.items, wParam)) {
                control.items.erase(control.items.begin() + static_cast<std::ptrdiff_t>(wParam));
                control.itemData.erase(control.itemData.begin() +
                                       static_cast<std::ptrdiff_t>(wParam));
                const int index = static_cast<int>(wParam);
                // Keeps the selection on the same entry. With entry 3 selected, deleting entry 1
                // makes it 2, and deleting entry 3 itself leaves nothing selected.
                if (control.selection == index) {
                    control.selection = -1;
                } else if (control.selection > index) {
                    --control.selection;
                }
                result = static_cast<LRESULT>(control.items.size());
            } else {
                result = LB_ERR;
            }
            break;
        case LB_RESETCONTENT:
            control.items.clear();
            control.itemData.clear();
            control.selection = -1;
            break;
        case LB_SETCURSEL:
            // The raw argument is kept even when it is out of range, so a test can see a request
            // to clear. An index of -1 clears the selection and returns LB_ERR, as on the
            // platform.
            control.lastSetCurSel = wParam;
            if (IsValidIndex(control.items, wParam)) {
                control.selection = static_cast<int>(wParam);
                result = static_cast<LRESULT>(wParam);
            } else {
                control.selection = -1;
                result = LB_ERR;
            }
            break;
        case LB_GETCURSEL:
            result = control.selection < 0 ? LB_ERR : control.selection;
            break;
        case LB_GETTEXT:
            if (IsValidIndex(control.items, wParam) && lParam != 0) {
                const std::string& entry = control.items[wParam];
                char* out = reinterpret_cast<char*>(lParam);
                // Copies the terminator as well, so the caller needs room for one byte more than
                // the returned length. No size is passed, as LB_GETTEXT has no place for one.
                std::memcpy(out, entry.c_str(), entry.size() + 1);
                result = static_cast<LRESULT>(entry.size());
            } else {
                result = LB_ERR;
            }
            break;
        case LB_GETCOUNT:
            result = static_cast<LRESULT>(control.items.size());
            break;
        case LB_SETITEMDATA:
            if (IsValidIndex(control.items, wParam)) {
                control.itemData[wParam] = lParam;
            } else {
                result = LB_ERR;
            }
            break;
        case LB_GETITEMDATA:
            result = IsValidIndex(control.items, wParam) ? control.itemData[wParam] : LB_ERR;
            break;
        case EM_GETLINE: {
            // The edit is treated as a single line, so any line but 0 yields no characters.
            if (wParam != 0 || lParam == 0) {
                break;
            }
            char* out = reinterpret_cast<char*>(lParam);
            WORD capacity = 0;
            // The capacity has to be read before the text overwrites it; memcpy avoids assuming
            // that the buffer is aligned for a WORD.
            std::memcpy(&capacity, out, sizeof(capacity));
            const std::size_t count = std::min<std::size_t>(capacity, control.text.size());
            // The line is copied without a terminator, as the platform's EM_GETLINE does.
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
            std::memcpy(out, control.text.data(), count);
            result = static_cast<LRESULT>(count);
            break;
        }
        case EM_SETSEL: {
            // Converting to a signed type brings back the -1 that callers pass, which would
            // otherwise look like a huge offset.
            const auto start = static_cast<std::intptr_t>(wParam);
            const auto end = static_cast<std::intptr_t>(lParam);
            const std::size_t size = control.text.size();
            auto clamp = [size](std::intptr_t v) {
                return v < 0 ? size : std::min<std::size_t>(static_cast<std::size_t>(v), size);
            };
            // Negative positions mean the end of the text, and larger ones are cut to it. For
            // "hello", 0 and -1 select 0 to 5, 4 and 2 select 2 to 4, and -1 with -1 puts the
            // caret at 5.
            std::size_t a = start < 0 ? size : clamp(start);
            std::size_t b = clamp(end);
            control.selectionStart = std::min(a, b);
            control.selectionEnd = std::max(a, b);
            break;
        }
        case WM_CLEAR:
            // The selection must lie within the text, or erase would throw. EM_SETSEL clamps it,
            // and each case that changes the text sets it anew.
            control.text.erase(control.selectionStart,
                               control.selectionEnd - control.selectionStart);
            control.selectionEnd = control.selectionStart;
            break;
        case EM_REPLACESEL:
            sent.text = TextOf(lParam);
            control.text.replace(control.selectionStart,
                                 control.selectionEnd - control.selectionStart, sent.text);
            // The caret ends up after the inserted text: replacing 1 to 3 of "hello" with "XY!"
            // gives "hXY!lo" and a caret at 4.
            control.selectionStart += sent.text.size();
            control.selectionEnd = control.selectionStart;
            break;
        case EM_LIMITTEXT:
            // The limit is only stored here and applied by Type, because it restricts what a user
            // enters and not what the program sets.
            control.limit = wParam;
            break;
        case WM_SETTEXT:
            sent.text = TextOf(lParam);
            control.text = sent.text;
            // Offsets into the old text could lie beyond the end of the new one, so the selection
            // returns to the start.
            control.selectionStart = control.selectionEnd = 0;
            result = TRUE;
            break;
        case BM_GETCHECK:
            result = static_cast<LRESULT>(control.check);
            break;
        case BM_SETCHECK:
            control.check = wParam;
            break;
        default:
            break;
    }
    sent.result = result;
    window.messages.push_back(std::move(sent));
    return result;
}

RecordedWindow* RecordingWindow::Window(HWND dialog) {
    return Find(dialog);
}

// Unlike ControlOf this never creates a control, so the query methods built on it leave a bare
// dialog unchanged and fall back to an empty, unchecked or -1 result.
RecordedControl* RecordingWindow::Control(HWND dialog, int id) {
    RecordedWindow* window = Find(dialog);
    if (!window) {
        return nullptr;
    }
    auto found = window->controls.find(id);
    return found == window->controls.end() ? nullptr : found->second.get();
}

std::vector<std::string> RecordingWindow::Items(HWND dialog, int id) {
    RecordedControl* control = Control(dialog, id);
    return control ? control->items : std::vector<std::string>{};
}

std::string RecordingWindow::Text(HWND dialog, int id) {
    RecordedControl* control = Control(dialog, id);
    return control ? control->text : std::string();
}

WPARAM RecordingWindow::Check(HWND dialog, int id) {
    RecordedControl* control = Control(dialog, id);
    return control ? control->check : BST_UNCHECKED;
}

int RecordingWindow::Selection(HWND dialog, int id) {
    RecordedControl* control = Control(dialog, id);
    return control ? control->selection : -1;
}

// Lists the windows in order of creation. The pointers are borrowed and stay good while the
// recorder lives, since no code here removes a window.
std::vector<RecordedWindow*> RecordingWindow::Dialogs() {
    std::vector<RecordedWindow*> out;
    for (auto& window : windows_) {
        out.push_back(window.get());
    }
    return out;
}

// Replaces the whole text as if the user had entered it, and leaves the caret at its end. Nothing
// is logged, so the message log shows only what the program sent.
void RecordingWindow::Type(HWND dialog, int id, std::string_view text) {
    RecordedWindow* window = Find(dialog);
    RecordedControl* control = window ? ControlOf(*window, id) : nullptr;
    if (!control) {
        return;
    }
    std::string_view typed = text;
    // A limit that was never set, or set to 0, leaves the text uncut.
    if (control->limit && *control->limit > 0) {
        typed = ClipUtf8(typed, *control->limit);
    }
    control->text = std::string(typed);
    control->selectionStart = control->selectionEnd = control->text.size();
}

void RecordingWindow::Select(HWND dialog, int id, int index) {
    RecordedWindow* window = Find(dialog);
    RecordedControl* control = window ? ControlOf(*window, id) : nullptr;
    if (!control) {
        return;
    }
    // The index is checked for sign before the cast, since a negative one would turn into a large
    // unsigned value. Anything out of range clears the selection.
    control->selection =
        index >= 0 && static_cast<std::size_t>(index) < control->items.size() ? index : -1;
}

// Selects the first entry that matches exactly, case included. When none does, the earlier
// selection stays and false is returned.
bool RecordingWindow::SelectText(HWND dialog, int id, std::string_view text) {
    RecordedControl* control = Control(dialog, id);
    if (!control) {
        return false;
    }
    for (std::size_t i = 0; i < control->items.size(); ++i) {
        if (control->items[i] == text) {
            control->selection = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

INT_PTR RecordingWindow::Click(HWND dialog, int id) {
    RecordedWindow* window = Find(dialog);
    if (!window) {
        return 0;
    }
    RecordedControl* control = ControlOf(*window, id);
    if (control && control->checkBox) {
        // The box flips before the procedure runs, so a handler that sends BM_GETCHECK already
        // sees the new state, as with a real automatic check box.
        control->check = control->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    }
    if (!window->enabled || !window->procedure) {
        return 0;
    }
    // The high word of wParam is 0, which is BN_CLICKED, so the id alone makes a complete click
    // command.
    return window->procedure(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0);
}

// Like Click, but the command waits in the queue until the message loop dispatches it. The check
// box still flips at once.
void RecordingWindow::PostClick(HWND dialog, int id) {
    RecordedWindow* window = Find(dialog);
    if (!window) {
        return;
    }
    RecordedControl* control = ControlOf(*window, id);
    if (control && control->checkBox) {
        control->check = control->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    }
    if (window->enabled) {
        Post(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0);
    }
}

void RecordingWindow::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    queue.push_back(MSG{window, message, wParam, lParam});
}

}  // namespace doubles

using doubles::RecordedControl;
using doubles::RecordedWindow;
using doubles::RecordingWindow;

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w || !lpWndClass) {
        return 0;
    }
    // Counted before the failure switch is looked at, so refused attempts show up too.
    ++w->registeredClasses;
    if (w->failRegisterClass) {
        return 0;
    }
    // Zero means failure to callers, so atoms start above it: the first registration returns
    // 0xC001.
    return static_cast<ATOM>(0xC000 + w->registeredClasses);
}

HICON LoadIconA(HINSTANCE, const char*) {
    return nullptr;  // the programs carry no icon
}

HCURSOR LoadCursorA(HINSTANCE, const char*) {
    // The address of a static serves as a distinct non-null handle; the variable's value is not
    // used.
    static int arrow;
    return reinterpret_cast<HCURSOR>(&arrow);
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    if (RecordingWindow* w = RecordingWindow::Current()) {
        ++w->defWindowProcCalls;
    }
    return 0;
}

HWND CreateDialogParamA(HINSTANCE hInstance, const char* lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w || w->failCreateDialog || !hInstance || !lpTemplateName) {
        return nullptr;
    }
    const DialogTemplate* found = nullptr;
    for (const DialogTemplate& t : hInstance->dialogs) {
        // Names must match exactly, including case, and the first match wins.
        if (t.name && std::strcmp(t.name, lpTemplateName) == 0) {
            found = &t;
            break;
        }
    }
    if (!found) {
        return nullptr;
    }
    // The window is recorded before its procedure runs, so a WM_INITDIALOG handler can already
    // reach its controls by handle and id.
    HWND dialog = w->Create(found, lpDialogFunc, hWndParent, dwInitParam);
    if (lpDialogFunc) {
        // Id 0 marks a message to the dialog itself and not to one of its controls.
        w->Window(dialog)->messages.push_back({0, WM_INITDIALOG, 0, dwInitParam, {}, 0});
        lpDialogFunc(dialog, WM_INITDIALOG, 0, dwInitParam);
    }
    return dialog;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    RecordingWindow* w = RecordingWindow::Current();
    RecordedWindow* window = w ? w->Find(hWnd) : nullptr;
    if (!window) {
        return FALSE;
    }
    const bool wasVisible = window->visible;
    window->showCommand = nCmdShow;
    window->visible = nCmdShow != 0;
    // As on the platform, the return value tells whether the window was visible before the call,
    // not whether the call worked.
    return wasVisible ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    RecordingWindow* w = RecordingWindow::Current();
    RecordedWindow* window = w ? w->Find(hWnd) : nullptr;
    if (!window) {
        return FALSE;
    }
    const bool wasDisabled = !window->enabled;
    window->enabled = bEnable != FALSE;
    // The result reports the earlier state: TRUE means the window had been disabled.
    return wasDisabled ? TRUE : FALSE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    RecordingWindow* w = RecordingWindow::Current();
    RecordedWindow* window = w ? w->Find(hDlg) : nullptr;
    if (!window) {
        return nullptr;
    }
    // On a bare dialog this creates the control, so null comes back only for an unknown dialog or
    // an id absent from its template.
    RecordedControl* control = w->ControlOf(*window, nIDDlgItem);
    return control ? w->HandleOf(*control) : nullptr;
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w || !hWnd) {
        return 0;
    }
    RecordedWindow* owner = nullptr;
    // One handle type covers controls and dialogs, so controls are tried first and the rest is
    // treated as a message to a dialog.
    if (RecordedControl* control = w->FindControl(hWnd, &owner)) {
        return w->SendToControl(*owner, *control, Msg, wParam, lParam);
    }
    RecordedWindow* window = w->Find(hWnd);
    if (!window) {
        return 0;
    }
    doubles::SentMessage sent{0, Msg, wParam, lParam, {}, 0};
    if (Msg == WM_SETTEXT) {
        sent.text = doubles::TextOf(lParam);
        window->text = sent.text;
    }
    // The position is kept instead of a reference because the procedure may send this window more
    // messages, and the growing vector would leave a reference dangling. The outer message is
    // logged ahead of those nested in it, and its result is filled in afterwards.
    const std::size_t at = window->messages.size();
    window->messages.push_back(sent);
    LRESULT result = 0;
    if (window->procedure) {
        result = window->procedure(hWnd, Msg, wParam, lParam);
    }
    window->messages[at].result = result;
    return result;
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    RecordingWindow* w = RecordingWindow::Current();
    RecordedWindow* window = w ? w->Find(hDlg) : nullptr;
    if (!window) {
        return 0;
    }
    RecordedControl* control = w->ControlOf(*window, nIDDlgItem);
    if (!control) {
        return 0;
    }
    return w->SendToControl(*window, *control, Msg, wParam, lParam);
}

int MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption, UINT uType) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w) {
        return IDOK;
    }
    doubles::RecordedMessageBox box{hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "", uType};
    w->messageBoxes.push_back(box);
    // The count stays raised while the hook runs, so code called from it can tell that a box is
    // open; a box opened from inside the hook brings it to 2.
    ++w->openMessageBoxes;
    if (w->whileMessageBoxOpen) {
        w->whileMessageBoxOpen(box);
    }
    --w->openMessageBoxes;
    return IDOK;
}

BOOL PeekMessageA(MSG* lpMsg, HWND, UINT, UINT, UINT wRemoveMsg) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w) {
        return FALSE;
    }
    // Peeks at an empty queue count as well. The window and range filters are ignored, so the
    // front message is returned whoever it is for.
    ++w->peeks;
    if (w->queue.empty()) {
        return FALSE;
    }
    if (lpMsg) {
        *lpMsg = w->queue.front();
    }
    // Without PM_REMOVE the message stays at the front and the next call returns it again.
    if (wRemoveMsg & PM_REMOVE) {
        w->queue.pop_front();
    }
    return TRUE;
}

BOOL GetMessageA(MSG* lpMsg, HWND, UINT, UINT) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w) {
        return FALSE;
    }
    if (w->queue.empty()) {
        // A real queue would block here for ever; end the test's loop instead.
        w->runaway = true;
        w->queue.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(-1), 0});
    }
    const MSG message = w->queue.front();
    w->queue.pop_front();
    if (lpMsg) {
        *lpMsg = message;
    }
    // WM_QUIT is still copied out to the caller, but returns FALSE so that the usual loop ends.
    return message.message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG*) {
    if (RecordingWindow* w = RecordingWindow::Current()) {
        ++w->translated;
    }
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w || !lpMsg) {
        return 0;
    }
    // Logged before the window is looked up, so messages for unknown windows or for none are
    // recorded too.
    w->dispatched.push_back(*lpMsg);
    RecordedWindow* window = w->Find(lpMsg->hwnd);
    if (!window || !window->procedure) {
        return 0;
    }
    // The window may have been disabled after the click was queued, so the state is checked again
    // here and the command is dropped.
    if (lpMsg->message == WM_COMMAND && !window->enabled) {
        return 0;
    }
    return window->procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void PostQuitMessage(int nExitCode) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w) {
        return;
    }
    w->quitCode = nExitCode;
    // The quit message joins the back of the queue, so messages posted earlier are still handled
    // first.
    w->queue.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0});
}

void WaitForInputOrDescriptor(int descriptor) {
    RecordingWindow* w = RecordingWindow::Current();
    if (!w) {
        return;
    }
    ++w->idleWaits;
    // The hook runs before the limit check, which gives a test the chance to post input or act on
    // the descriptor during the wait.
    if (w->onIdleWait) {
        w->onIdleWait(descriptor);
    }
    // Ends a loop that keeps waiting for something that never comes. The count is raised first, so
    // a limit of 3 queues the quit on the third wait, and the runaway flag keeps later waits from
    // queuing another.
    if (w->idleWaits >= w->idleWaitLimit && !w->runaway) {
        w->runaway = true;
        w->queue.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(-1), 0});
    }
}
