// The queue operations. Qt's own events are processed here and turn into posted records (see
// dialog_builder.cpp); PeekMessageA and GetMessageA serve those records in the order they were
// posted, and a quit request is served once no posted message is left before it.
#include "gui/window_message_queue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <deque>
#include <memory>

#include "gui/window_registry.h"

namespace gui {

namespace {

struct QueueState {
    std::deque<MSG> messages;
    bool quitPending = false;
    int quitCode = 0;
};

QueueState& Queue() {
    static QueueState state;
    return state;
}

// The notifier of the WaitForInputOrDescriptor call that is running, if one is.
QSocketNotifier* activeWatch = nullptr;

bool Matches(const MSG& message, HWND window, UINT first, UINT last) {
    if (window != nullptr && message.hwnd != window &&
        (message.hwnd == nullptr || message.hwnd->dialog != window)) {
        return false;
    }
    if (first == 0 && last == 0) {
        return true;
    }
    return message.message >= first && message.message <= last;
}

// Finds the next message for the filter; a pending quit request counts once nothing else matches.
// Returns false when nothing waits.
bool TakeNext(MSG* out, HWND window, UINT first, UINT last, bool remove) {
    auto& queue = Queue();
    auto found = std::find_if(queue.messages.begin(), queue.messages.end(),
                              [&](const MSG& m) { return Matches(m, window, first, last); });
    if (found != queue.messages.end()) {
        if (out != nullptr) {
            *out = *found;
        }
        if (remove) {
            queue.messages.erase(found);
        }
        return true;
    }
    if (queue.quitPending) {
        if (out != nullptr) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0};
        }
        if (remove) {
            queue.quitPending = false;
        }
        return true;
    }
    return false;
}

bool AnythingWaits() {
    return !Queue().messages.empty() || Queue().quitPending;
}

}  // namespace

void PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Queue().messages.push_back(MSG{window, message, wParam, lParam});
}

void ClearQueue() {
    Queue() = QueueState{};
}

DescriptorWatchPause::DescriptorWatchPause()
    : wasEnabled_(activeWatch != nullptr && activeWatch->isEnabled()) {
    if (wasEnabled_) {
        activeWatch->setEnabled(false);
    }
}

DescriptorWatchPause::~DescriptorWatchPause() {
    if (wasEnabled_ && activeWatch != nullptr) {
        activeWatch->setEnabled(true);
    }
}

}  // namespace gui

BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return gui::TakeNext(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    MSG message{};
    while (!gui::TakeNext(&message, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (lpMsg != nullptr) {
        *lpMsg = message;
    }
    return message.message == WM_QUIT ? FALSE : TRUE;
}

// Qt has already turned key presses into text; there are no character messages to make.
BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr || !lpMsg->hwnd->IsDialog()) {
        return 0;
    }
    HWND dialog = lpMsg->hwnd;
    // A disabled window takes no input, also none that was queued before it was disabled.
    if (!dialog->enabled && (lpMsg->message == WM_COMMAND || lpMsg->message == WM_CLOSE)) {
        return 0;
    }
    if (dialog->procedure == nullptr) {
        return 0;
    }
    return dialog->procedure(dialog, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void PostQuitMessage(int nExitCode) {
    auto& queue = gui::Queue();
    queue.quitPending = true;
    queue.quitCode = nExitCode;
}

void WaitForInputOrDescriptor(int descriptor) {
    std::unique_ptr<QSocketNotifier> watch;
    bool readable = false;
    if (descriptor != -1) {
        watch = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        // The descriptor stays readable until its messages are taken: one report per call is all
        // the caller needs, and anything more would spin.
        QObject::connect(watch.get(), &QSocketNotifier::activated, watch.get(), [&] {
            readable = true;
            watch->setEnabled(false);
        });
        gui::activeWatch = watch.get();
    }
    while (!readable && !gui::AnythingWaits()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    gui::activeWatch = nullptr;
    if (watch) {
        watch->setEnabled(false);
    }
}
