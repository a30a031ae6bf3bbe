// A participant for tests of the chat model and the dispatcher: a scripted session holding the
// root channel "Parlix" with the host's player "Admin", a bare main window, and the model set up
// as session set-up leaves it (the local player as the Roster's head, the channels in the table,
// currentChannel 0, the lists filled as the main window's initialisation fills them).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/chat_model.h"
#include "core/main_window.h"
#include "core/program_role.h"
#include "core/session_events.h"
#include "tests/core/reset_core_state.h"
#include "tests/doubles/recording_window.h"
#include "tests/doubles/scripted_session.h"

class CoreTest : public ::testing::Test {
  protected:
    static inline const ProgramRole kHostRole{true, "host", nullptr, nullptr};
    static inline const ProgramRole kClientRole{false, "client", nullptr, nullptr};

    void SetUp() override {
        ResetCoreState();
        window = windows.CreateBareDialog();
        mainWindow = window;
        directPlay = &session;
        admin = session.AddHostPlayer("Admin");
        root = session.AddGroup("Parlix");
        session.Join(root, admin);
    }

    void TearDown() override { ResetCoreState(); }

    // Makes the local player's node the way session set-up does.
    void MakeLocalPlayer(DPID id, const char* name) {
        localPlayer = std::make_unique<PlayerNode>();
        localPlayer->id = id;
        CopyText(localPlayer->name, name);
        localPlayer->dpName = {kDpNameSize, 0, localPlayer->name.data(), localPlayer->name.data()};
    }

    // The host after start-up: "Admin" alone in "Parlix", both listed, field 1011 showing "1".
    void StartHost() {
        programRole = &kHostRole;
        MakeLocalPlayer(admin, "Admin");
        ListChannelsAndRootUsers();
        ShowTotalUsers();
        session.ClearCalls();
    }

    // A client "Newbie" that has joined the host's session and the root channel.
    void StartClient() {
        programRole = &kClientRole;
        newbie = session.AddPlayer("Newbie");
        session.Join(root, newbie);
        MakeLocalPlayer(newbie, "Newbie");
        ListChannelsAndRootUsers();
        session.ClearCalls();
    }

    void ListChannelsAndRootUsers() {
        enumIndex = 0;
        session.EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
        currentChannel = 0;
        enumIndex = 0;
        session.EnumGroupPlayers(channelIds[0], nullptr, AddUserEntry, nullptr, 0);
    }

    // Another participant's player in the session's name table, optionally in a group.
    DPID AddRemotePlayer(const char* name, DPID group = 0) {
        const DPID id = session.AddPlayer(name);
        if (group != 0) {
            session.Join(group, id);
        }
        return id;
    }

    // Handles every queued message; the first call of a run, and each longer message, cost one
    // extra call that only regrows the buffer.
    void DeliverAll() {
        for (int guard = 0; session.QueuedMessages() > 0 && guard < 1000; ++guard) {
            ProcessIncoming();
        }
        ASSERT_EQ(session.QueuedMessages(), 0u) << "the dispatcher left messages in the queue";
    }

    std::vector<std::string> ChatLog() { return windows.Items(window, kChatLogList); }
    // Each entry with its kind (item data), as the window is told to draw it.
    std::vector<std::pair<std::string, LPARAM>> Kinds(int list) {
        const doubles::RecordedControl* control = windows.Control(window, list);
        std::vector<std::pair<std::string, LPARAM>> entries;
        for (std::size_t i = 0; control && i < control->items.size(); ++i) {
            entries.emplace_back(control->items[i], control->itemData[i]);
        }
        return entries;
    }
    std::vector<std::string> Users() { return windows.Items(window, kUsersList); }
    std::vector<std::string> Channels() { return windows.Items(window, kChannelList); }
    std::string TotalUsers() { return windows.Text(window, kTotalUsersField); }
    std::vector<std::string> TableNames() {
        std::vector<std::string> names;
        for (int i = 0; i < channelCount; ++i) {
            names.emplace_back(FieldText(channelNames[static_cast<std::size_t>(i)]));
        }
        return names;
    }
    std::vector<DPID> TableIds() {
        return std::vector<DPID>(channelIds.begin(), channelIds.begin() + channelCount);
    }
    std::vector<DPID> RosterIds() {
        std::vector<DPID> ids;
        for (PlayerNode* node = localPlayer.get(); node; node = node->next.get()) {
            ids.push_back(node->id);
        }
        return ids;
    }
    void CheckShowAllUsers(bool checked) {
        SendDlgItemMessageA(window, kShowAllUsersBox, BM_SETCHECK,
                            checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }

    doubles::ScriptedSession session;
    doubles::RecordingWindow windows;
    HWND window = nullptr;
    DPID admin = 0;
    DPID root = 0;
    DPID newbie = 0;
};
