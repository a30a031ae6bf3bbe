/*
 * Defines the template the GUI tests build their dialog from, and the helpers that drive and read
 * it. A test creates the dialog from kTestModule, whose procedure appends each message to a static
 * record and then runs an optional static callback. Both are static because the procedure is a
 * plain function with no fixture to reach, so SetUp must clear them between tests. The helpers go
 * through window messages or the Qt widgets behind the handles, and Pump delivers pending Qt
 * events before results are read.
 */
#include "gui_fixture.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstring>

#include "tests/gui/test_access.h"

namespace guitest {

namespace {

constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE;
constexpr std::uint32_t kSortedList =
    kChild | LBS_SORT | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_TABSTOP;
// Without LBS_SORT the lines keep the order they were added in.
constexpr std::uint32_t kLog = kChild | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_TABSTOP;
constexpr std::uint32_t kLine = kChild | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr std::uint32_t kPush = kChild | BS_PUSHBUTTON | WS_TABSTOP;
constexpr std::uint32_t kCheck = kChild | BS_AUTOCHECKBOX | WS_TABSTOP;

// The order of the rows is the tab order the tests expect, and the four numbers are x, y, width
// and height in dialog units.
const ControlTemplate kControls[] = {
    {kUsersList, ControlKind::ListBox, kSortedList, nullptr, 263, 7, 80, 122, "Users", 0},
    {kChannelList, ControlKind::ListBox, kSortedList, nullptr, 263, 131, 80, 116, "Channels", 0},
    {kChatLog, ControlKind::ListBox, kLog, nullptr, 7, 37, 253, 224, "Chat log", 0},
    {kMessageLine, ControlKind::Edit, kLine, nullptr, 7, 267, 204, 13, "Message", kSendButton},
    {kSendButton, ControlKind::Button, kPush, "Send", 211, 266, 50, 14, nullptr, 0},
    {kNameLine, ControlKind::Edit, kLine, nullptr, 7, 7, 85, 13, "Name", kChangeNameButton},
    {kChangeNameButton, ControlKind::Button, kPush, "Change Name", 95, 7, 50, 14, nullptr, 0},
    {kShowAllUsersBox, ControlKind::Button, kCheck, "Show All Users", 199, 24, 63, 10, nullptr, 0},
    {-1, ControlKind::Static, kChild | SS_LEFT | WS_GROUP, "Total Users Online", 152, 10, 59, 8,
     nullptr, 0},
    {kTotalUsersField, ControlKind::Edit, kLine | ES_READONLY, nullptr, 219, 8, 40, 14,
     "Total users online", 0},
};

const DialogTemplate kDialogs[] = {
    {kTemplateName,
     WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT, "Parlix!",
     "MS Sans Serif", 8, 0, 0, 350, 287, kControls},
};

}  // namespace

const ProgramModule kTestModule{"parlix-gui-tests", kDialogs};

std::vector<ReceivedMessage> DialogTest::received;
std::function<void(const ReceivedMessage&)> DialogTest::onMessage;

INT_PTR DialogTest::RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The callback gets this local copy, since a message sent from inside it would grow the vector
    // and could move its elements.
    const ReceivedMessage record{window, message, wParam, lParam};
    received.push_back(record);
    if (onMessage) {
        onMessage(record);
    }
    return 0;
}

void DialogTest::SetUp() {
    received.clear();
    onMessage = nullptr;
}

void DialogTest::TearDown() {
    // Cleared first, so that no message during the reset can run a callback whose captured locals
    // have ended.
    onMessage = nullptr;
    gui::test::Reset();
    Pump();
}

HWND DialogTest::CreateDialog() {
    // dialog_ is set only when creation returns: a callback running during WM_INITDIALOG must use
    // the handle in its message, not Item or Send.
    dialog_ = CreateDialogParamA(&kTestModule, kTemplateName, nullptr, &RecordingProcedure, 0);
    return dialog_;
}

HWND DialogTest::CreateShownDialog() {
    CreateDialog();
    ShowWindow(dialog_, SW_SHOWNORMAL);
    Pump();
    return dialog_;
}

QWidget* DialogTest::Widget(int id) const {
    return gui::test::WidgetOf(Item(id));
}

std::string DialogTest::LineText(int id) const {
    std::array<char, 260> buffer{};
    // EM_GETLINE reads the capacity from the buffer's first WORD and adds no terminator, so the
    // text is cut by the returned count.
    const WORD capacity = 259;
    std::memcpy(buffer.data(), &capacity, sizeof capacity);
    const LRESULT count = SendText(id, EM_GETLINE, buffer.data());
    return std::string(buffer.data(), static_cast<std::size_t>(count));
}

std::vector<std::string> DialogTest::ListEntries(int id) const {
    std::vector<std::string> entries;
    const LRESULT count = Send(id, LB_GETCOUNT);
    for (LRESULT i = 0; i < count; ++i) {
        std::array<char, 260> buffer{};
        Send(id, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer.data()));
        entries.emplace_back(buffer.data());
    }
    return entries;
}

std::vector<MSG> DialogTest::TakeQueued() {
    std::vector<MSG> messages;
    MSG message{};
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        // PeekMessageA returns true for WM_QUIT too; it is removed but not reported, and whatever
        // follows it stays queued.
        if (message.message == WM_QUIT) {
            break;
        }
        messages.push_back(message);
    }
    return messages;
}

void Pump() {
    // Handling one event may post others, so a few rounds are made.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void AnswerNextMessageBox(std::function<void(QMessageBox&)> inspect) {
    // A modal box blocks its caller in a nested event loop, so a timer firing inside that loop has
    // to answer it.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, inspect = std::move(inspect)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        poll->stop();
        // Deleted later because this code runs from the timer's own signal.
        poll->deleteLater();
        inspect(*box);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            // A box without an OK button is still closed, or its loop would go on blocking the
            // test.
            box->reject();
        }
    });
    poll->start();
}

}  // namespace guitest
