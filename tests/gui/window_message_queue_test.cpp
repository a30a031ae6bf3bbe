// The queue: input turned into messages, served by PeekMessageA/GetMessageA in order, the quit
// request behind them, dispatching to the dialog procedure, and the wait of the main loop.
#include <sys/eventfd.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdint>

#include "gui_fixture.h"
#include "tests/gui/test_access.h"

namespace guitest {
namespace {

// Every test starts from a shown dialog and an empty record, so what lands in received comes from
// the test's own messages.
class GuiQueue : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_NE(CreateShownDialog(), nullptr);
        // Must come last: creating and showing the dialog may already have called the procedure.
        received.clear();
    }
    void Click(int id) { QTest::mouseClick(Widget(id), Qt::LeftButton); }
    // Clicks a control once the code under test waits.
    void ClickLater(int id, int milliseconds = 20) {
        // The control is the timer's context object, so the click is dropped if the control is
        // destroyed first. The timer needs a running event loop, which the blocking call under
        // test provides.
        QTimer::singleShot(milliseconds, Widget(id), [this, id] { Click(id); });
    }
};

TEST_F(GuiQueue, PeekLooksOrTakesAndGetServesInOrder) {
    MSG message{};
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    Click(kSendButton);
    Click(kChangeNameButton);
    // Peek lets Qt turn pending input into messages, then looks without taking.
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(LOWORD(message.wParam), kSendButton);
    // A second look finds the same command, because PM_NOREMOVE left it at the front.
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(LOWORD(message.wParam), kSendButton);
    // Get takes the first command out, so the PM_REMOVE peek further down meets the second one.
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(LOWORD(message.wParam), kSendButton);
    // A command is not a key message, so there is nothing to translate.
    EXPECT_EQ(TranslateMessage(&message), FALSE);
    DispatchMessageA(&message);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(LOWORD(message.wParam), kChangeNameButton);
    EXPECT_EQ(message.hwnd, dialog_);
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    // Two commands were taken but only the first was dispatched, so the procedure saw exactly one.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, WM_COMMAND);
    EXPECT_EQ(LOWORD(received[0].wParam), kSendButton);
}

TEST_F(GuiQueue, GetBlocksUntilInputArrives) {
    // Has to be scheduled before the call below, which blocks this thread until a message is
    // there.
    ClickLater(kChangeNameButton);
    MSG message{};
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.message, WM_COMMAND);
    EXPECT_EQ(LOWORD(message.wParam), kChangeNameButton);
}

TEST_F(GuiQueue, TheQuitRequestComesBehindWhatWasPostedBeforeIt) {
    Click(kSendButton);
    // Gives Qt its turn before the quit request is posted, so the click's command counts as the
    // earlier one.
    Pump();
    PostQuitMessage(3);
    MSG message{};
    // From now on every look at the queue reports a message.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    }
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(LOWORD(message.wParam), kSendButton);
    EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    // FALSE is what ends a message loop. The message is still filled in, with the exit code 3 in
    // wParam.
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);
    // Taken once, it is gone.
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(GuiQueue, DispatchHandsTheMessageToItsWindowsProcedure) {
    // Built by hand and never queued, so this tests dispatching alone.
    const MSG command{dialog_, WM_COMMAND, kSendButton, 0};
    DispatchMessageA(&command);
    // Without a window there is no procedure to call: the result is 0 and received stays at one
    // entry.
    const MSG threadMessage{nullptr, WM_COMMAND, kSendButton, 0};
    EXPECT_EQ(DispatchMessageA(&threadMessage), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].window, dialog_);
    EXPECT_EQ(received[0].wParam, static_cast<WPARAM>(kSendButton));
}

TEST(GuiWindowClass, RegistrationFailsForNoNameAndForANameTakenAlready) {
    // The classes differ in nothing but their name, so each refusal below is due to the name.
    auto classNamed = [](const char* name) {
        return WNDCLASSA{CS_HREDRAW | CS_VREDRAW,
                         &DefWindowProcA,
                         0,
                         DLGWINDOWEXTRA,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         name};
    };
    const WNDCLASSA none = classNamed(nullptr);
    const WNDCLASSA empty = classNamed("");
    const WNDCLASSA parlix = classNamed("PARLIX");
    // Class names are compared without regard to case, so this one collides with "PARLIX" once
    // that is registered.
    const WNDCLASSA sameInOtherCase = classNamed("Parlix");
    const WNDCLASSA other = classNamed("OTHER");
    EXPECT_EQ(RegisterClassA(nullptr), 0);
    EXPECT_EQ(RegisterClassA(&none), 0);
    EXPECT_EQ(RegisterClassA(&empty), 0);
    const ATOM first = RegisterClassA(&parlix);
    EXPECT_NE(first, 0);
    EXPECT_EQ(RegisterClassA(&parlix), 0);
    EXPECT_EQ(RegisterClassA(&sameInOtherCase), 0);
    const ATOM second = RegisterClassA(&other);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(LoadIconA(nullptr, "PARLIX"), nullptr);
    EXPECT_NE(LoadCursorA(nullptr, IDC_ARROW), nullptr);
    EXPECT_EQ(DefWindowProcA(nullptr, WM_CLOSE, 1, 2), 0);
}

// --- the main loop's wait --------------------------------------------------------------------

class GuiWait : public GuiQueue {
  protected:
    void SetUp() override {
        GuiQueue::SetUp();
        // The counter starts at 0, which is not readable. Non-blocking mode lets Pending() read an
        // empty counter without hanging.
        descriptor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(descriptor_, 0);
        auto* dispatcher = QAbstractEventDispatcher::instance();
        // The dispatcher emits awake after each wait for events, so the count shows how often the
        // loop woke. With counter_ as receiver, TearDown can cut just this connection.
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &counter_,
                         [this] { ++wakeUps_; });
    }
    void TearDown() override {
        QObject::disconnect(QAbstractEventDispatcher::instance(), nullptr, &counter_, nullptr);
        close(descriptor_);
        GuiQueue::TearDown();
    }
    // An eventfd takes 8-byte writes and adds them to its counter. It then stays readable until
    // someone reads it.
    void Signal() {
        const std::uint64_t one = 1;
        ASSERT_EQ(write(descriptor_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    // What the descriptor holds; the wait must leave it to its owner.
    std::uint64_t Pending() {
        // Reading resets the counter, so a second call gives 0, as does a read that fails because
        // nothing was signalled.
        std::uint64_t value = 0;
        return read(descriptor_, &value, sizeof value) == sizeof value ? value : 0;
    }
    // Opens a box, signals the descriptor while it is open, keeps the box open for a while and
    // records how often the event loop woke meanwhile.
    void ShowBoxSignallingMeanwhile() {
        // Arranged first, since MessageBoxA does not return until the box is answered.
        AnswerNextMessageBox([this](QMessageBox& box) {
            Signal();
            // Starts from the negated count, so adding the later count leaves the difference: 12
            // wake-ups before and 15 after give -12 + 15 = 3.
            wakeUpsBeforeBoxCloses_ = -wakeUps_;
            QEventLoop hold;
            QTimer::singleShot(150, &hold, &QEventLoop::quit);
            hold.exec();
            wakeUpsBeforeBoxCloses_ += wakeUps_;
            // Set while MessageBoxA has still to return, so a wait that came back too early would
            // find it false.
            boxClosed_ = true;
            (void)box;
        });
        MessageBoxA(dialog_, "Could not create group!", "Error!", MB_ICONERROR);
    }
    int descriptor_ = -1;
    QObject counter_;
    long wakeUps_ = 0;
    long wakeUpsBeforeBoxCloses_ = 0;
    bool boxClosed_ = false;
};

// A loop that woke for a readable descriptor would wake thousands of times in 150 ms.
constexpr long kQuietWakeUps = 40;

TEST_F(GuiWait, ReturnsWhenTheDescriptorBecomesReadableAndLeavesItsData) {
    QTimer::singleShot(20, &counter_, [this] { Signal(); });
    WaitForInputOrDescriptor(descriptor_);
    // The value 1 is still there, so the wait noticed the descriptor without reading it.
    EXPECT_EQ(Pending(), 1u);
    MSG message{};
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(GuiWait, ReturnsForInputAndAtOnceWhenInputWaitsAlready) {
    ClickLater(kSendButton);
    WaitForInputOrDescriptor(descriptor_);
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(LOWORD(message.wParam), kSendButton);
    WaitForInputOrDescriptor(descriptor_);  // the command still waits: no sleep
    // Without a descriptor only input can end the wait, and the command is still queued.
    WaitForInputOrDescriptor(-1);
    EXPECT_EQ(TakeQueued().size(), 1u);
    EXPECT_EQ(Pending(), 0u);
}

TEST_F(GuiWait, ABoxOpenedAfterTheWaitDoesNotWakeForTheDescriptor) {
    ClickLater(kSendButton);
    WaitForInputOrDescriptor(descriptor_);
    // Empties the queue, so the box opens with no wait running and no command left over.
    TakeQueued();
    ShowBoxSignallingMeanwhile();
    ASSERT_TRUE(boxClosed_);
    // If the descriptor were still watched after the wait, it would stay readable and wake the
    // box's loop again and again.
    EXPECT_LT(wakeUpsBeforeBoxCloses_, kQuietWakeUps);
    EXPECT_EQ(Pending(), 1u);
}

TEST_F(GuiWait, ABoxOpenedDuringTheWaitHoldsItsReturnUntilTheBoxCloses) {
    // A zero timer fires once the wait runs its event loop, so the box opens inside the wait.
    QTimer::singleShot(0, &counter_, [this] { ShowBoxSignallingMeanwhile(); });
    // Should the descriptor never wake the wait again, input ends it and the test fails.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, Widget(kSendButton), [this] { Click(kSendButton); });
    guard.start(3000);
    WaitForInputOrDescriptor(descriptor_);
    // The wait has returned by now, so a late click must not add a command to the check below.
    guard.stop();
    EXPECT_TRUE(boxClosed_);
    EXPECT_LT(wakeUpsBeforeBoxCloses_, kQuietWakeUps);
    MSG message{};
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE)) << "woken by the guard";
    EXPECT_EQ(Pending(), 1u);
}

}  // namespace
}  // namespace guitest
