// The main window's commands, shared and host-only, against the scripted session and the recording
// window: what each sends to the session, what it shows, and what it does when a call fails.
#include <string>

#include "tests/programs/program_fixture.h"

namespace programs_test {
namespace {

// Start-up puts this text into the message line, and Send treats it like any typed text.
const std::string kHint = "Enter Message Here!";

// Keeps the order of the calls and drops their arguments, so a whole sequence can be compared with
// a plain list.
std::vector<Op> OpsOf(const std::vector<doubles::SessionCall>& calls) {
    std::vector<Op> ops;
    for (const auto& call : calls) {
        ops.push_back(call.op);
    }
    return ops;
}

// ---- The window after start-up ----

TEST_F(ProgramTest, HostWindowAfterBothInitialisationRunsShowsEverythingOnce) {
    // The start is spelled out by hand so that a second player can join the root channel after the
    // session exists but before the window opens.
    programRole = &host::kRole;
    ASSERT_TRUE(host::InitDirectPlay());
    const DPID newbie = session.AddPlayer("Newbie");
    // Slot 0 of the channel table is the root channel, filled by the time InitDirectPlay returns.
    session.Join(channelIds[0], newbie);
    OpenWindow(host::kModule);

    EXPECT_EQ(Text(kMessageLine), kHint);
    EXPECT_EQ(Text(kNameLine), "Admin");
    EXPECT_EQ(Items(kChannelList), (std::vector<std::string>{"Parlix"}));
    EXPECT_EQ(Items(kUsersList), (std::vector<std::string>{"Admin", "Newbie"}));
    EXPECT_EQ(Text(kTotalUsersField), "2");
    EXPECT_EQ(channelCount, 1);
    EXPECT_EQ(window.Control(mainWindow, kMessageLine)->limit, WPARAM{kMessageLineLimit});
    EXPECT_EQ(window.Check(mainWindow, kShowAllUsersBox), BST_UNCHECKED);
    EXPECT_EQ(window.Check(mainWindow, kGlobalMessageBox), BST_UNCHECKED);
    EXPECT_FALSE(globalMessage);
    // The first run, before mainWindow was set, reached the message line through its own handle.
    int hints = 0;
    // Both runs write the hint, so two writes are counted although the line shows it once: the
    // second did not append to the first.
    for (const auto& sent : window.Window(mainWindow)->messages) {
        hints +=
            sent.controlId == kMessageLine && sent.message == EM_REPLACESEL && sent.text == kHint;
    }
    EXPECT_EQ(hints, 2);
    // The roster holds the newcomer once.
    ASSERT_NE(localPlayer->next, nullptr);
    // The list is exactly the own player, the newcomer, then null. A second initialisation run
    // that added players again would make it longer.
    EXPECT_EQ(localPlayer->next->next, nullptr);
}

TEST_F(ProgramTest, ClientWindowListsTheRootChannelsUsersAndEveryChannelOnce) {
    // "Other" sits in Lobby and not in the root, so the user list below must leave that player out
    // while Lobby itself is listed.
    StartClient([this] {
        const DPID lobby = session.AddGroup("Lobby");
        session.Join(lobby, session.AddPlayer("Other"));
    });
    // The entries come in alphabetical order, not in table order: the root has slot 0 but is shown
    // second.
    EXPECT_EQ(Items(kChannelList), (std::vector<std::string>{"Lobby", "Parlix"}));
    EXPECT_EQ(Items(kUsersList), (std::vector<std::string>{"Admin", "Newbie"}));
    EXPECT_EQ(Text(kMessageLine), kHint);
    EXPECT_EQ(Text(kNameLine), "Newbie");
    // The client's dialog has no such control, so code shared by both programs must cope with its
    // absence.
    EXPECT_EQ(window.Control(mainWindow, kTotalUsersField), nullptr);
}

// ---- Send ----

TEST_F(ProgramTest, SendRightAfterStartUpSendsTheHintToTheCurrentChannel) {
    StartHost();
    Click(kSendButton);
    const auto sends = session.CallsOf(Op::SendChatMessage);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].from, localPlayer->id);
    // Nothing was joined since start-up, so the current channel is still the root.
    EXPECT_EQ(sends[0].to, root);
    EXPECT_EQ(sends[0].message, kHint);
    EXPECT_EQ(sends[0].chatSize, kDpChatSize);
    EXPECT_EQ(sends[0].flags, 0u);
    EXPECT_EQ(Items(kChatLogList), (std::vector<std::string>{"Admin: " + kHint}));
    // A send that succeeds empties the line; a refused one keeps it, as a later test shows.
    EXPECT_EQ(Text(kMessageLine), "");
}

// The program's own line is the host's when its player is (the session's flag says so).
TEST_F(ProgramTest, TheHostsOwnLineIsMarkedAsTheHostsAndAClientsIsNot) {
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "client");
        // Both programs run within one test, so the fixture is reset by hand before each. The
        // calls stay paired with the framework's own SetUp and TearDown.
        TearDown();
        SetUp();
        if (host) {
            StartHost();
        } else {
            StartClient();
        }
        Click(kSendButton);
        const doubles::RecordedControl* log = window.Control(mainWindow, kChatLogList);
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(log->items, (std::vector<std::string>{(host ? "Admin: " : "Newbie: ") + kHint}));
        // The mark is kept as item data beside the text, so the wording of the line does not tell
        // the two kinds apart.
        EXPECT_EQ(log->itemData[0], host ? kHostPlayerEntry : kPlainEntry);
    }
}

// An empty line is passed over silently: no call, no log entry and no box, unlike an empty name in
// Change Name.
TEST_F(ProgramTest, SendWithAnEmptyLineDoesNothing) {
    StartClient();
    Type(kMessageLine, "");
    Click(kSendButton);
    EXPECT_EQ(session.CountOf(Op::SendChatMessage), 0u);
    EXPECT_TRUE(Items(kChatLogList).empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ProgramTest, HostSendsToEveryPlayerWhileGlobalMessageIsChecked) {
    StartHost();
    // The click toggles the box and runs its command, which keeps globalMessage in step with the
    // check mark. The second click below turns it off again.
    Click(kGlobalMessageBox);
    EXPECT_TRUE(globalMessage);
    Type(kMessageLine, "to all");
    Click(kSendButton);
    Click(kGlobalMessageBox);
    EXPECT_FALSE(globalMessage);
    Type(kMessageLine, "to the channel");
    Click(kSendButton);
    const auto sends = session.CallsOf(Op::SendChatMessage);
    ASSERT_EQ(sends.size(), 2u);
    // The same command picks its receiver when it sends: every player while the flag is set,
    // otherwise the current channel.
    EXPECT_EQ(sends[0].to, DPID_ALLPLAYERS);
    EXPECT_EQ(sends[1].to, root);
}

TEST_F(ProgramTest, RefusedSendWritesNoLineSaysSoAndKeepsTheLine) {
    StartClient();
    // Refuses one call only, so the second click below goes through with the same text.
    session.FailNext(Op::SendChatMessage);
    Type(kMessageLine, "lost");
    Click(kSendButton);
    EXPECT_TRUE(Items(kChatLogList).empty());
    EXPECT_EQ(Boxes(),
              (std::vector<Box>{{true, "Could not send message!", "Error", MB_ICONERROR}}));
    // Kept for another try; once it goes out, the line empties.
    EXPECT_EQ(Text(kMessageLine), "lost");
    // Nothing is typed again, so the message sent now is the one that was kept.
    Click(kSendButton);
    EXPECT_EQ(session.CallsOf(Op::SendChatMessage).back().message, "lost");
    EXPECT_EQ(Items(kChatLogList), (std::vector<std::string>{"Newbie: lost"}));
    EXPECT_EQ(Text(kMessageLine), "");
}

// ---- ReadLine ----

struct ReadCase {
    std::string typed;
    std::string read;
};
// The test framework prints parameters through this function; without it, strings of 300 bytes
// would fill the output.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.typed.size() << " bytes typed";
}

class ReadLineTest : public ProgramTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLineTest, ReadsAtMost259BytesCutAtACharacterBoundary) {
    // A bare dialog is enough, since ReadLine needs just the control's handle and neither session
    // nor roster.
    HWND dialog = window.CreateBareDialog();
    window.Type(dialog, kNameLine, GetParam().typed);
    TextField text{};
    // Filled with a letter so that a missing terminator would show up as trailing x characters in
    // the text compared below.
    text.fill('x');
    const std::size_t length = ReadLine(GetDlgItem(dialog, kNameLine), text);
    EXPECT_EQ(std::string(FieldText(text)), GetParam().read);
    // The returned length counts bytes after the cut and leaves out the terminator.
    EXPECT_EQ(length, GetParam().read.size());
}

// The last case is the exact fit: 257 bytes and a two-byte character make 259, so the character
// stays and only the "z" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(ReadCase{"", ""}, ReadCase{"abc", "abc"},
                      ReadCase{std::string(300, 'n'), std::string(259, 'n')},
                      // 258 bytes, then a two-byte character that would end at byte 260.
                      ReadCase{std::string(258, 'a') + "\xC3\xA9" + "z", std::string(258, 'a')},
                      ReadCase{std::string(257, 'a') + "\xC3\xA9" + "z",
                               std::string(257, 'a') + "\xC3\xA9"}));

// ---- Change Name ----

TEST_F(ProgramTest, ChangeNameRenamesThroughTheSessionAndStopsThere) {
    StartClient([this] { session.AddGroup("Lobby"); });
    ASSERT_TRUE(Select(kChannelList, "Lobby"));
    Type(kNameLine, "Zed");
    Click(kChangeNameButton);
    const auto renames = session.CallsOf(Op::SetPlayerName);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].player, localPlayer->id);
    EXPECT_EQ(renames[0].shortName, "Zed");
    EXPECT_EQ(renames[0].longName, "Zed");
    EXPECT_EQ(renames[0].nameSize, kDpNameSize);
    // Both names point into the player's own record, so the new name is already there when the
    // session is asked. A refusal therefore has to put the old one back, which the next test
    // checks.
    EXPECT_EQ(renames[0].shortNamePointer, localPlayer->name.data());
    EXPECT_EQ(renames[0].longNamePointer, localPlayer->name.data());
    EXPECT_EQ(OwnName(), "Zed");
    EXPECT_EQ(Text(kNameLine), "");
    // It does not go on into Join Channel, although a channel is selected.
    EXPECT_EQ(session.CountOf(Op::DeletePlayerFromGroup), 0u);
    EXPECT_EQ(session.CountOf(Op::AddPlayerToGroup), 0u);
    EXPECT_EQ(currentChannel, 0);
}

TEST_F(ProgramTest, ChangeNameFailuresKeepTheOldName) {
    struct Case {
        const char* typed;
        bool refuse;
        Box box;
    };
    // The empty name needs no armed failure; "Zed" is turned down by the session itself. Each
    // gives a single box with its own text.
    const Case cases[] = {
        {"", false, {true, "You must enter a name!", "Error", MB_ICONERROR}},
        {"Zed", true, {true, "Could not change name!", "Error", MB_ICONERROR}},
    };
    StartClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        window.messageBoxes.clear();
        if (c.refuse) {
            session.FailNext(Op::SetPlayerName);
        }
        Type(kNameLine, c.typed);
        Click(kChangeNameButton);
        EXPECT_EQ(OwnName(), "Newbie");
        EXPECT_EQ(Boxes(), (std::vector<Box>{c.box}));
        // The name line is emptied on failure too, whereas a refused Send keeps its text.
        EXPECT_EQ(Text(kNameLine), "");
        EXPECT_EQ(session.CountOf(Op::AddPlayerToGroup), 0u);
    }
    // Program and session must agree on the old name, so the session's own record is checked as
    // well.
    EXPECT_EQ(session.FindPlayer(localPlayer->id)->name, "Newbie");
}

TEST_F(ProgramTest, LongNameBecomesIts259FirstBytes) {
    StartClient();
    Type(kNameLine, std::string(300, 'q'));
    Click(kChangeNameButton);
    // 300 bytes typed become the 259 that ReadLine returns.
    EXPECT_EQ(OwnName(), std::string(259, 'q'));
}

// ---- Join Channel ----

class JoinTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Lobby is added while the client starts, so it gets slot 1 behind the root, and the
        // player begins in the root at slot 0.
        StartClient([this] { lobby = session.AddGroup("Lobby"); });
    }
    DPID lobby = 0;
};

TEST_F(JoinTest, JoinsTheSelectedChannelAndUnchecksShowAllUsers) {
    // Checked beforehand, so that the join has something to uncheck.
    Click(kShowAllUsersBox);
    ASSERT_EQ(window.Check(mainWindow, kShowAllUsersBox), BST_CHECKED);
    ASSERT_TRUE(Select(kChannelList, "Lobby"));
    // Drops the calls made so far, so that Actions() holds only what the click causes.
    session.ClearCalls();
    Click(kJoinChannelButton);
    const auto actions = session.Actions();
    // The player leaves the old channel before joining the new one. If the join then fails, the
    // player is in neither and has to be put back.
    ASSERT_EQ(OpsOf(actions), (std::vector<Op>{Op::DeletePlayerFromGroup, Op::AddPlayerToGroup}));
    EXPECT_EQ(actions[0].group, root);
    EXPECT_EQ(actions[1].group, lobby);
    EXPECT_EQ(actions[0].player, localPlayer->id);
    EXPECT_EQ(actions[1].player, localPlayer->id);
    // currentChannel is an index into channelIds, not a session id.
    EXPECT_EQ(channelIds[currentChannel], lobby);
    EXPECT_EQ(window.Check(mainWindow, kShowAllUsersBox), BST_UNCHECKED);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(JoinTest, PickingAnEntryJoinsOnlyInTheChannelList) {
    ASSERT_TRUE(Select(kChannelList, "Lobby"));
    // An entry is selected here too, so the user list's notification is ignored for its control
    // and not for want of a selection.
    ASSERT_TRUE(Select(kUsersList, "Newbie"));
    session.ClearCalls();
    // WM_COMMAND carries the control id in the low word of wParam and the notification code in the
    // high word.
    const auto pick = [](int list) {
        return static_cast<WPARAM>(list) | (static_cast<WPARAM>(LBN_DBLCLK) << 16);
    };
    MainDialogProc(mainWindow, WM_COMMAND, pick(kUsersList), 0);
    MainDialogProc(mainWindow, WM_COMMAND, pick(kChatLogList), 0);
    EXPECT_TRUE(session.Actions().empty());
    MainDialogProc(mainWindow, WM_COMMAND, pick(kChannelList), 0);
    EXPECT_EQ(OpsOf(session.Actions()),
              (std::vector<Op>{Op::DeletePlayerFromGroup, Op::AddPlayerToGroup}));
    EXPECT_EQ(channelIds[currentChannel], lobby);
}

TEST_F(JoinTest, JoiningTheCurrentChannelLeavesAndJoinsItAgain) {
    ASSERT_TRUE(Select(kChannelList, "Parlix"));
    session.ClearCalls();
    Click(kJoinChannelButton);
    const auto actions = session.Actions();
    // There is no shortcut for the channel the player is already in; both calls go to the root.
    ASSERT_EQ(OpsOf(actions), (std::vector<Op>{Op::DeletePlayerFromGroup, Op::AddPlayerToGroup}));
    EXPECT_EQ(actions[0].group, root);
    EXPECT_EQ(actions[1].group, root);
    EXPECT_EQ(currentChannel, 0);
}

TEST_F(JoinTest, WithNothingSelectedNothingHappensWhateverTheScratchTextHolds) {
    // The shared scratch buffer holds a valid channel name. A Join Channel that used it without
    // first checking the selection would move the player to Lobby.
    CopyText(textBuffer, "Lobby");
    window.Select(mainWindow, kChannelList, -1);
    Click(kJoinChannelButton);
    EXPECT_TRUE(session.Actions().empty());
    EXPECT_EQ(currentChannel, 0);
}

TEST_F(JoinTest, OfTwoChannelsWithOneNameTheFirstIsJoined) {
    const DPID second = session.AddGroup("Lobby");
    session.ClearCalls();
    // Running the initialisation again appends the new group at slot 2 and keeps the slots already
    // assigned.
    SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);  // lists the new group
    ASSERT_EQ(channelCount, 3);
    ASSERT_EQ(channelIds[2], second);
    ASSERT_TRUE(Select(kChannelList, "Lobby"));
    session.ClearCalls();
    Click(kJoinChannelButton);
    // Both entries read "Lobby", and the lower slot wins: the group at slot 1 is joined, not the
    // one at slot 2.
    EXPECT_EQ(session.CallsOf(Op::AddPlayerToGroup).at(0).group, lobby);
    EXPECT_EQ(currentChannel, 1);
}

TEST_F(JoinTest, FailuresLeaveCurrentChannelWhereThePlayerReallyIs) {
    struct Case {
        const char* name;
        std::vector<Op> failing;  // each fails once, in this order of calls
        int failingAdds;
        DPID expectedGroup;  // 0: the root
        std::vector<Op> expectedOps;
    };
    // If leaving fails, nothing more is tried, since the player is still in the root. If joining
    // fails after leaving, a second join call brings the player back to the root.
    const std::vector<Case> cases = {
        {"leaving fails", {Op::DeletePlayerFromGroup}, 0, 0, {Op::DeletePlayerFromGroup}},
        {"joining fails, back into the old one",
         {},
         1,
         0,
         {Op::DeletePlayerFromGroup, Op::AddPlayerToGroup, Op::AddPlayerToGroup}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Op op : c.failing) {
            session.FailNext(op);
        }
        if (c.failingAdds > 0) {
            // The count matters: with 1, the join of Lobby fails and the following join of the
            // root succeeds.
            session.FailNext(Op::AddPlayerToGroup, DPERR_GENERIC, c.failingAdds);
        }
        window.messageBoxes.clear();
        ASSERT_TRUE(Select(kChannelList, "Lobby"));
        session.ClearCalls();
        Click(kJoinChannelButton);
        EXPECT_EQ(OpsOf(session.Actions()), c.expectedOps);
        EXPECT_EQ(currentChannel, 0);
        EXPECT_EQ(Boxes(),
                  (std::vector<Box>{{true, "Could not join channel!", "Error", MB_ICONERROR}}));
        // Membership is read from the session, because currentChannel alone would only show what
        // the program believes.
        const auto* rootGroup = session.FindGroup(root);
        EXPECT_NE(std::find(rootGroup->members.begin(), rootGroup->members.end(), localPlayer->id),
                  rootGroup->members.end());
    }
}

TEST_F(JoinTest, WhenTheOldChannelRefusesTooThePlayerGoesToTheRoot) {
    // Join Lobby first, so that the channel left is not the root.
    ASSERT_TRUE(Select(kChannelList, "Lobby"));
    Click(kJoinChannelButton);
    ASSERT_EQ(currentChannel, 1);
    const DPID third = session.AddGroup("Third");
    SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);
    ASSERT_EQ(channelIds[2], third);
    // Joining Third fails, and so does going back into Lobby; the root takes the player.
    session.FailNext(Op::AddPlayerToGroup, DPERR_GENERIC, 2);
    ASSERT_TRUE(Select(kChannelList, "Third"));
    session.ClearCalls();
    Click(kJoinChannelButton);
    // The order of fallback is the wanted channel, the channel just left, then the root. Two
    // failures use up the first two, and the third call succeeds.
    const auto adds = session.CallsOf(Op::AddPlayerToGroup);
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(adds[0].group, third);
    EXPECT_EQ(adds[1].group, lobby);
    EXPECT_EQ(adds[2].group, root);
    EXPECT_EQ(currentChannel, 0);
    // Two joins failed, but the user is told once.
    EXPECT_EQ(Boxes().size(), 1u);
}

// ---- Show All Users ----

TEST_F(JoinTest, ShowAllUsersListsEveryPlayerOrTheCurrentChannels) {
    // This player is in Lobby and the own player in the root, so the two lists differ by exactly
    // this name. The window was already open, so the click has to fetch the players anew.
    const DPID other = session.AddPlayer("Other");
    session.Join(lobby, other);
    Click(kShowAllUsersBox);
    EXPECT_EQ(Items(kUsersList), (std::vector<std::string>{"Admin", "Newbie", "Other"}));
    Click(kShowAllUsersBox);
    EXPECT_EQ(Items(kUsersList), (std::vector<std::string>{"Admin", "Newbie"}));
}

// ---- Close ----

TEST_F(ProgramTest, CloseFreesTheRosterReleasesTheSessionAndDisablesTheWindow) {
    StartClient();
    // The procedure answers 1 for a message it handled. The second WM_CLOSE below gets the same
    // answer, although nothing is left to release.
    EXPECT_EQ(MainDialogProc(mainWindow, WM_CLOSE, 0, 0), 1);
    // Both pointers are null after closing, so whatever may still run afterwards must not rely on
    // them.
    EXPECT_EQ(localPlayer, nullptr);
    EXPECT_EQ(directPlay, nullptr);
    EXPECT_EQ(session.CountOf(Op::Release), 1u);
    EXPECT_FALSE(window.Window(mainWindow)->enabled);
    EXPECT_EQ(window.quitCode, 0);
    // A command that still reaches the procedure runs nothing.
    session.ClearCalls();
    Type(kMessageLine, "late");
    // The answer 0 means not handled: the command is turned away before it reaches the session.
    EXPECT_EQ(MainDialogProc(mainWindow, WM_COMMAND, kSendButton, 0), 0);
    EXPECT_EQ(MainDialogProc(mainWindow, WM_CLOSE, 0, 0), 1);
    EXPECT_TRUE(session.Calls().empty());
}

// ---- Host: Delete Channel ----

class HostChannelTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The session then queues a message for the host's own changes too, and the channel list
        // is updated from that echo.
        session.echoOwnChanges = true;
        StartHost();
    }
    // Adds a channel through the command and lets the dispatcher take the session's echo.
    void AddChannel(std::string_view name) {
        Type(kChannelNameLine, name);
        Click(kAddChannelButton);
        // Runs until the queue is empty, so that list and table have settled when the helper
        // returns.
        while (session.QueuedMessages() > 0) {
            ProcessIncoming();
        }
    }
};

TEST_F(HostChannelTest, DeleteChannelDestroysTheSelectedGroupAndLeavesTheTableToTheDispatcher) {
    AddChannel("Games");
    ASSERT_EQ(Items(kChannelList), (std::vector<std::string>{"Games", "Parlix"}));
    // The root has slot 0, so the first channel added is at slot 1.
    const DPID games = channelIds[1];
    ASSERT_TRUE(Select(kChannelList, "Games"));
    session.ClearCalls();
    Click(kDeleteChannelButton);
    const auto destroys = session.CallsOf(Op::DestroyGroup);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].group, games);
    // The echo of the destruction has not been processed here, so the table still counts the root
    // and "Games".
    EXPECT_EQ(channelCount, 2);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(HostChannelTest, DeleteChannelRefusals) {
    struct Case {
        const char* selected;  // null: nothing selected
        bool failDestroy;
        std::vector<Box> boxes;
        std::size_t destroys;
    };
    AddChannel("Games");
    // The root is refused before the session is asked, and no selection passes without a box. Only
    // the last case makes a DestroyGroup call, which the session refuses.
    const std::vector<Case> cases = {
        {"Parlix",
         false,
         {{true, "You can not delete the root channel!", "Error!", MB_ICONERROR}},
         0},
        {nullptr, false, {}, 0},
        {"Games", true, {{true, "Could not delete channel!", "Error!", MB_ICONERROR}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected ? c.selected : "(none)");
        window.messageBoxes.clear();
        session.ClearCalls();
        if (c.selected) {
            ASSERT_TRUE(Select(kChannelList, c.selected));
        } else {
            window.Select(mainWindow, kChannelList, -1);
            // As in the join test, a leftover name in the scratch buffer must not stand in for a
            // selection.
            CopyText(textBuffer, "Games");
        }
        if (c.failDestroy) {
            session.FailNext(Op::DestroyGroup);
        }
        Click(kDeleteChannelButton);
        EXPECT_EQ(Boxes(), c.boxes);
        EXPECT_EQ(session.CountOf(Op::DestroyGroup), c.destroys);
        // The root and "Games" outlive every case, which also lets the cases share one setup.
        EXPECT_EQ(session.Groups().size(), 2u);
    }
}

// ---- Host: Add Channel ----

TEST_F(HostChannelTest, AddChannelCreatesTheGroupFromTheNextSlot) {
    Type(kChannelNameLine, "Games");
    Click(kAddChannelButton);
    const auto creations = session.CallsOf(Op::CreateGroup);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].shortName, "Games");
    EXPECT_EQ(creations[0].longName, "Games");
    // The name is passed straight from the next free slot of the name table, so it is written
    // there before the group exists.
    EXPECT_EQ(creations[0].shortNamePointer, channelNames[1].data());
    EXPECT_EQ(creations[0].longNamePointer, channelNames[1].data());
    EXPECT_EQ(creations[0].nameSize, kDpNameSize);
    EXPECT_TRUE(creations[0].nullData);
    // Count and id are set from the call itself, without waiting for the echo. The echo must
    // therefore not add the channel a second time.
    EXPECT_EQ(channelCount, 2);
    EXPECT_EQ(channelIds[1], creations[0].group);
    EXPECT_EQ(Text(kChannelNameLine), "");
    // The list follows the session's echo of the creation, once.
    while (session.QueuedMessages() > 0) {
        ProcessIncoming();
    }
    EXPECT_EQ(Items(kChannelList), (std::vector<std::string>{"Games", "Parlix"}));
}

TEST_F(HostChannelTest, AddChannelRefusals) {
    struct Case {
        const char* name;
        std::string typed;
        bool failCreate;
        Box box;
        std::size_t creations;
    };
    // The empty and the duplicate name are refused without a session call. The refused creation
    // comes last, because the check after the loop expects its name in slot 1.
    const std::vector<Case> cases = {
        {"empty", "", false, {true, "You must enter a channel name!", "Error!", MB_ICONWARNING}, 0},
        {"root's name",
         "Parlix",
         false,
         {true, "A channel with that name already exists!", "Error!", MB_ICONERROR},
         0},
        {"refused", "Games", true, {true, "Could not create group!", "Error!", MB_ICONERROR}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.messageBoxes.clear();
        session.ClearCalls();
        if (c.failCreate) {
            session.FailNext(Op::CreateGroup);
        }
        Type(kChannelNameLine, c.typed);
        Click(kAddChannelButton);
        EXPECT_EQ(Boxes(), (std::vector<Box>{c.box}));
        EXPECT_EQ(session.CountOf(Op::CreateGroup), c.creations);
        EXPECT_EQ(channelCount, 1);
        // The line is emptied after each refusal, whatever its reason.
        EXPECT_EQ(Text(kChannelNameLine), "");
    }
    // The refused name stays in the slot, which the next Add Channel uses again.
    EXPECT_EQ(FieldText(channelNames[1]), "Games");
    AddChannel("Music");
    EXPECT_EQ(FieldText(channelNames[1]), "Music");
    EXPECT_EQ(channelCount, 2);
}

TEST_F(HostChannelTest, AddChannelRefusesWhenTheTableIsFull) {
    // Starts at 1 because the root already takes a slot. The numbered names keep the duplicate
    // check from refusing any of them.
    for (int i = 1; i < kMaxChannels; ++i) {
        AddChannel("c" + std::to_string(i));
    }
    ASSERT_EQ(channelCount, kMaxChannels);
    session.ClearCalls();
    window.messageBoxes.clear();
    Type(kChannelNameLine, "one more");
    Click(kAddChannelButton);
    // The full table is noticed before the session is asked, so no group is created that would
    // have no slot.
    EXPECT_EQ(session.CountOf(Op::CreateGroup), 0u);
    EXPECT_EQ(Boxes(),
              (std::vector<Box>{{true, "Can not add more channels!", "Error!", MB_ICONERROR}}));
    EXPECT_EQ(channelCount, kMaxChannels);
}

TEST_F(HostChannelTest, LongChannelNameIsCutTo259Bytes) {
    AddChannel(std::string(300, 'k'));
    // Channel names have the same limit as player names: of 300 bytes the first 259 are kept.
    EXPECT_EQ(FieldText(channelNames[1]), std::string(259, 'k'));
}

}  // namespace
}  // namespace programs_test
