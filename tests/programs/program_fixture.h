// A started host or client on the test doubles: the scripted session holds the host's session,
// the recording window shows the main window, and the program has gone through its session set-up
// and both runs of the window's initialisation, as start-up does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/client_program.h"
#include "core/application_identity.h"
#include "core/chat_model.h"
#include "core/main_window.h"
#include "core/program_role.h"
#include "core/session_events.h"
#include "core/startup.h"
#include "host/host_program.h"
#include "tests/core/reset_core_state.h"
#include "tests/doubles/recording_window.h"
#include "tests/doubles/scripted_session.h"

namespace programs_test {

using doubles::Op;

inline constexpr GUID kFoundInstance = {0xABCD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// What the box recorded, in a form gtest prints.
struct Box {
    bool ownedByMainWindow;
    std::string text;
    std::string caption;
    UINT type;
    bool operator==(const Box&) const = default;
};
inline void PrintTo(const Box& box, std::ostream* out) {
    *out << "{" << (box.ownedByMainWindow ? "main window" : "no owner") << ", \"" << box.text
         << "\", \"" << box.caption << "\", " << box.type << "}";
}

class ProgramTest : public ::testing::Test {
  protected:
    // Each test starts as a fresh process would.
    void SetUp() override { ResetCoreState(); }
    void TearDown() override { ResetCoreState(); }

    // The host: it creates the session itself.
    void StartHost() {
        programRole = &host::kRole;
        ASSERT_TRUE(host::InitDirectPlay());
        root = channelIds[0];
        OpenWindow(host::kModule);
    }

    // A client joining a host's session whose first group is the root channel "Parlix" with
    // "Admin" in it; arrange adds to that session before the client joins.
    void StartClient(const std::function<void()>& arrange = {}) {
        programRole = &client::kRole;
        root = session.AddGroup("Parlix");
        admin = session.AddHostPlayer("Admin");
        session.Join(root, admin);
        if (arrange) {
            arrange();
        }
        session.sessions = {{kFoundInstance, parlix::kApplicationGuid, "Parlix!"}};
        ASSERT_TRUE(client::InitDirectPlay());
        OpenWindow(client::kModule);
    }

    // Start-up's window steps: create (first run of the initialisation), show, second run.
    void OpenWindow(const ProgramModule& module) {
        mainWindow = CreateDialogParamA(&module, "PARLIX", nullptr, MainDialogProc, 0);
        ASSERT_NE(mainWindow, nullptr);
        ShowWindow(mainWindow, SW_SHOWNORMAL);
        SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);
        session.ClearCalls();
        window.messageBoxes.clear();
    }

    std::vector<Box> Boxes() const {
        std::vector<Box> boxes;
        for (const auto& box : window.messageBoxes) {
            boxes.push_back(
                {box.owner != nullptr && box.owner == mainWindow, box.text, box.caption, box.type});
        }
        return boxes;
    }

    std::vector<std::string> Items(int id) { return window.Items(mainWindow, id); }
    std::string Text(int id) { return window.Text(mainWindow, id); }
    void Type(int id, std::string_view text) { window.Type(mainWindow, id, text); }
    INT_PTR Click(int id) { return window.Click(mainWindow, id); }
    bool Select(int listId, std::string_view text) {
        return window.SelectText(mainWindow, listId, text);
    }
    std::string OwnName() { return std::string(FieldText(localPlayer->name)); }

    doubles::RecordingWindow window;
    doubles::ScriptedSession session;
    DPID root = 0;
    DPID admin = 0;
};

}  // namespace programs_test
