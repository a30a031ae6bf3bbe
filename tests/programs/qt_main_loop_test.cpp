// The main loop on the real Qt window layer with a scripted session behind a real wake-up
// descriptor: it takes no session message while a message box is open, and it sleeps, rather than
// polls, whenever nothing waits.
#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "client/client_program.h"
#include "core/application_identity.h"
#include "core/chat_model.h"
#include "core/main_window.h"
#include "core/program_role.h"
#include "core/session_events.h"
#include "core/startup.h"
#include "gui/application.h"
#include "tests/core/reset_core_state.h"
#include "tests/doubles/scripted_session.h"
#include "tests/programs/signalling_session.h"

namespace {

using doubles::Op;
using Clock = std::chrono::steady_clock;

// Counts CPU time of the whole process, all threads together, so time spent asleep adds nothing.
// Only the difference between two readings is used; a reading of 2 s and 500000000 ns becomes 2.5.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time and wall time over a stretch of the test.
struct Stretch {
    Clock::time_point wallStart;
    double cpuStart = 0;
    double wall = 0;
    double cpu = 0;
    void Begin() {
        wallStart = Clock::now();
        cpuStart = ProcessCpuSeconds();
    }
    // The CPU clock is read first here and last in Begin, so the CPU interval lies inside the wall
    // interval and the ratio of the two is not overstated.
    void End() {
        cpu = ProcessCpuSeconds() - cpuStart;
        wall = SecondsSince(wallStart);
    }
};

// Reads the rows back from the list box itself, so a test sees what the window shows. If the count
// comes back as LB_ERR, which is negative, the loop does not run and the result is empty.
std::vector<std::string> ChatLogLines() {
    std::vector<std::string> lines;
    const LRESULT count = SendDlgItemMessageA(mainWindow, kChatLogList, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // LB_GETTEXT is given no buffer size, so a TextField has to be large enough for the
        // longest row.
        TextField line{};
        SendDlgItemMessageA(mainWindow, kChatLogList, LB_GETTEXT, static_cast<WPARAM>(i),
                            reinterpret_cast<LPARAM>(line.data()));
        lines.emplace_back(FieldText(line));
    }
    return lines;
}

// Compares whole rows, so the caller has to include the sender's prefix, as in "Admin: hello".
bool ChatLogHas(const std::string& line) {
    for (const std::string& shown : ChatLogLines()) {
        if (shown == line) {
            return true;
        }
    }
    return false;
}

// Calls check every interval until it returns true.
void PollUntil(int intervalMs, std::function<bool()> check) {
    // The call returns at once and the timer lives on under qApp, so whatever check captures by
    // reference must outlive the polling. The timer also fires inside a message box's nested event
    // loop, which is how a check can see an open box.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, check = std::move(check)] {
        if (check()) {
            timer->stop();
            // Deletion is deferred because this lambda belongs to the timer's own connection and
            // is still running.
            timer->deleteLater();
        }
    });
    timer->start(intervalMs);
}

// A client that has joined a host's session, with its window built and initialised as start-up
// does, on the real window layer.
class QtMainLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetCoreState();
        programRole = &client::kRole;
        root_ = session_.AddGroup("Parlix");
        admin_ = session_.AddPlayer("Admin");
        session_.Join(root_, admin_);
        session_.sessions = {
            {GUID{0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, parlix::kApplicationGuid, "Parlix!"}};
        ASSERT_TRUE(client::InitDirectPlay());
        // The wrapper is built around the object that InitDirectPlay left in directPlay, so it can
        // only be put in place after that call succeeds.
        signalling_ = std::make_unique<programs_test::SignallingSession>(*directPlay, session_);
        directPlay = signalling_.get();

        mainWindow = CreateDialogParamA(&client::kModule, "PARLIX", nullptr, MainDialogProc, 0);
        ASSERT_NE(mainWindow, nullptr);
        ShowWindow(mainWindow, SW_SHOWNORMAL);
        SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);

        // Whatever goes wrong, the loop ends.
        QTimer::singleShot(15000, [this] {
            // The tests also quit with code 0, so this flag is what tells a forced end from a
            // normal one.
            timedOut_ = true;
            // An open modal box runs its own event loop, which must end before the main loop can
            // act on the quit message.
            if (auto* box = QApplication::activeModalWidget()) {
                box->close();
            }
            PostQuitMessage(0);
        });
    }

    void TearDown() override {
        ShowWindow(mainWindow, 0);
        mainWindow = nullptr;
        // directPlay points at signalling_, which is destroyed with the fixture, so the global is
        // cleared first.
        directPlay = nullptr;
    }

    void PushChatFromAdmin(const std::string& text) {
        // The message goes into session_ directly, not through the wrapper, so Sync has to follow
        // for the descriptor to reflect it.
        session_.PushChat(admin_, 0, root_, text);
        signalling_->Sync();
    }

    doubles::ScriptedSession session_;
    // Declared after session_, which it refers to, so that it is destroyed first.
    std::unique_ptr<programs_test::SignallingSession> signalling_;
    DPID root_ = 0;
    DPID admin_ = 0;
    bool timedOut_ = false;
};

TEST_F(QtMainLoopTest, MessageWaitingBehindAnOpenBoxWaitsForItAndNothingSpins) {
    session_.PushSessionLost();
    signalling_->Sync();

    std::string boxText;
    std::size_t receivesWhileOpen = 0;
    // Starts as true so that the expectation below passes only if the timed callback really ran
    // and found no line.
    bool lineWhileOpen = true;
    Stretch open;
    PollUntil(20, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Also null when the active modal widget is some other kind of window; the poll then tries
        // again 20 ms later.
        if (box == nullptr) {
            return false;
        }
        boxText = box->text().toStdString();
        // A line arrives while the box is open and waits there while the box stays up.
        PushChatFromAdmin("hello");
        // The session-lost message that opened the box has already been received, so only the
        // difference from this count shows whether "hello" was taken early.
        const std::size_t receivesBefore = session_.CountOf(Op::Receive);
        open.Begin();
        // box and receivesBefore are copied because they are locals of a callback that returns
        // long before the 600 ms are up; the rest belongs to the test body, which stays in
        // RunMainLoop.
        QTimer::singleShot(600, [&, box, receivesBefore] {
            open.End();
            receivesWhileOpen = session_.CountOf(Op::Receive) - receivesBefore;
            lineWhileOpen = ChatLogHas("Admin: hello");
            box->accept();
            PollUntil(10, [] {
                if (!ChatLogHas("Admin: hello")) {
                    return false;
                }
                PostQuitMessage(0);
                return true;
            });
        });
        // Ends the 20 ms polling, so that it adds no CPU time to the measured stretch.
        return true;
    });

    EXPECT_EQ(RunMainLoop(), 0);
    ASSERT_FALSE(timedOut_);
    EXPECT_EQ(boxText, "Host has disconnected!");
    EXPECT_EQ(receivesWhileOpen, 0u) << "a session message was taken while the box was open";
    EXPECT_FALSE(lineWhileOpen);
    EXPECT_TRUE(ChatLogHas("Admin: hello")) << "the line was not handled after the box closed";
    std::cout << "box open: cpu " << open.cpu << " s over " << open.wall << " s\n";
    // For a stretch of 0.6 s the limit is 0.06 s of CPU, while a spinning loop would use close to
    // the full 0.6 s.
    EXPECT_LT(open.cpu, 0.1 * open.wall)
        << "cpu " << open.cpu << " s over " << open.wall << " s with the box open";
}

TEST_F(QtMainLoopTest, IdleLoopSleepsAndWakesForASessionMessage) {
    Stretch idle;
    std::size_t countsWhileIdle = 0;
    // The delay lets the loop finish its first work and settle before the measurement begins.
    QTimer::singleShot(50, [&] {
        const std::size_t countsBefore = session_.CountOf(Op::GetMessageCount);
        idle.Begin();
        QTimer::singleShot(700, [&, countsBefore] {
            idle.End();
            countsWhileIdle = session_.CountOf(Op::GetMessageCount) - countsBefore;
            // Sent only after the stretch has ended, so handling the line counts neither as idle
            // CPU time nor as a poll.
            PushChatFromAdmin("wake up");
            PollUntil(10, [] {
                if (!ChatLogHas("Admin: wake up")) {
                    return false;
                }
                PostQuitMessage(0);
                return true;
            });
        });
    });

    EXPECT_EQ(RunMainLoop(), 0);
    ASSERT_FALSE(timedOut_);
    EXPECT_TRUE(ChatLogHas("Admin: wake up")) << "the loop did not wake for the descriptor";
    std::cout << "idle: cpu " << idle.cpu << " s over " << idle.wall << " s, " << countsWhileIdle
              << " polls\n";
    EXPECT_LT(idle.cpu, 0.1 * idle.wall)
        << "cpu " << idle.cpu << " s over " << idle.wall << " s of idling";
    // A sleeping loop polls once per wake-up (here: the timer that ends the stretch), not
    // thousands of times.
    EXPECT_LT(countsWhileIdle, 10u);
}

}  // namespace

int main(int argc, char** argv) {
    // Test discovery runs this without the test's environment; real widgets need no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Created before the tests run and kept until they end, since the fixture's windows and timers
    // depend on it; the platform variable must be set before this point.
    gui::Application application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
