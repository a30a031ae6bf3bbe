// The main loop's order of service on the test doubles: waiting window input first, at most one
// session message per idle pass, a blocking wait on the session's descriptor when nothing waits,
// and nothing of the session after the close handling.
#include <algorithm>
#include <string>

#include "tests/programs/program_fixture.h"
#include "tests/programs/signalling_session.h"

namespace programs_test {
namespace {

constexpr int kProbeA = 4242;  // ids no command has: the procedure only notes them
constexpr int kProbeB = 4243;
constexpr int kProbeDuringBox = 4244;

std::vector<std::string>* activeTrace = nullptr;

// Notes every window message it is handed, then lets the main window handle it.
INT_PTR TracingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (activeTrace != nullptr && message == WM_COMMAND) {
        activeTrace->push_back("window " + std::to_string(LOWORD(wParam)));
    } else if (activeTrace != nullptr && message == WM_CLOSE) {
        activeTrace->push_back("close");
    }
    return MainDialogProc(dialog, message, wParam, lParam);
}

class MainLoopTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        programRole = &client::kRole;
        root = session.AddGroup("Parlix");
        admin = session.AddPlayer("Admin");
        session.Join(root, admin);
        session.sessions = {{kFoundInstance, parlix::kApplicationGuid, "Parlix!"}};
        ASSERT_TRUE(client::InitDirectPlay());
        signalling = std::make_unique<SignallingSession>(*directPlay, session);
        directPlay = signalling.get();
        mainWindow = CreateDialogParamA(&client::kModule, "PARLIX", nullptr, TracingProc, 0);
        SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);
        activeTrace = &trace;
        signalling->trace = [this](const char* op) {
            const std::string name = op;
            if (name == "GetMessageCount" || name == "Receive" || name == "Release") {
                trace.push_back(name);
            }
        };
    }
    void TearDown() override {
        activeTrace = nullptr;
        ProgramTest::TearDown();
    }

    void PushChat(const std::string& text) {
        session.PushChat(admin, 0, root, text);
        signalling->Sync();
    }

    std::unique_ptr<SignallingSession> signalling;
    std::vector<std::string> trace;
};

std::vector<std::string> Lines(doubles::RecordingWindow& window) {
    return window.Items(mainWindow, kChatLogList);
}

TEST_F(MainLoopTest, WindowInputGoesFirstAndEachIdlePassTakesOneSessionMessage) {
    PushChat("one");
    session.PushSessionLost();
    PushChat("three");
    window.Post(mainWindow, WM_COMMAND, kProbeA);
    window.Post(mainWindow, WM_COMMAND, kProbeB);
    window.whileMessageBoxOpen = [&](const doubles::RecordedMessageBox&) {
        window.Post(mainWindow, WM_COMMAND, kProbeDuringBox);
    };
    std::vector<int> descriptors;
    window.onIdleWait = [&](int descriptor) {
        descriptors.push_back(descriptor);
        trace.push_back("wait");
        window.Post(mainWindow, WM_CLOSE);
    };

    EXPECT_EQ(RunMainLoop(), 0);
    ASSERT_FALSE(window.runaway);

    // Both waiting window messages come before the first look at the session.
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0], "window 4242");
    EXPECT_EQ(trace[1], "window 4243");
    EXPECT_EQ(trace[2], "GetMessageCount");
    // Each pass: one count, at most one receive; never two receives without a count between.
    for (std::size_t i = 1; i < trace.size(); ++i) {
        EXPECT_FALSE(trace[i] == "Receive" && trace[i - 1] != "GetMessageCount") << "at " << i;
    }
    // Input that arrived while the session-lost box was open is served right after it, before
    // the next session message.
    const auto during = std::find(trace.begin(), trace.end(), "window 4244");
    ASSERT_NE(during, trace.end());
    EXPECT_EQ(*(during - 1), "Receive");
    // Everything was handled, and only then did the loop wait, on the session's descriptor.
    EXPECT_EQ(Lines(window), (std::vector<std::string>{"Admin: one", "Admin: three"}));
    EXPECT_EQ(descriptors, (std::vector<int>{signalling->GetWakeupDescriptor()}));
    const std::vector<std::string> ending = {"GetMessageCount", "wait", "close", "Release"};
    ASSERT_GE(trace.size(), ending.size());
    EXPECT_EQ(std::vector(trace.end() - 4, trace.end()), ending);
}

TEST_F(MainLoopTest, AfterTheCloseHandlingNeitherQueuedInputNorWaitingMessagesRunAnything) {
    window.Type(mainWindow, kMessageLine, "late line");
    window.Post(mainWindow, WM_CLOSE);
    window.PostClick(mainWindow, kSendButton);
    // Bypass the window's own refusal of a disabled window's commands: the procedure refuses too.
    window.onIdleWait = [&](int) {
        MainDialogProc(mainWindow, WM_COMMAND, kSendButton, 0);
        PushChat("after close");
    };
    session.ClearCalls();
    EXPECT_EQ(RunMainLoop(), 0);
    EXPECT_FALSE(window.runaway);
    EXPECT_EQ(session.CountOf(Op::SendChatMessage), 0u);
    EXPECT_EQ(session.CountOf(Op::Receive), 0u);
    EXPECT_EQ(session.CountOf(Op::GetMessageCount), 0u);
    EXPECT_TRUE(Lines(window).empty());
}

TEST_F(MainLoopTest, AFailedCountDoesNotKeepTheLoopBusy) {
    PushChat("one");
    session.SetResult(Op::GetMessageCount, DPERR_GENERIC);
    pendingMessageCount = 5;
    int waits = 0;
    window.onIdleWait = [&](int) {
        if (++waits == 3) {
            window.Post(mainWindow, WM_CLOSE);
        }
    };
    EXPECT_EQ(RunMainLoop(), 0);
    EXPECT_FALSE(window.runaway);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(session.CountOf(Op::Receive), 0u);
}

}  // namespace
}  // namespace programs_test
