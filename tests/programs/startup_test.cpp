// Start-up through WinMain on the test doubles: the order of its steps, every failure box of the
// connection step and of both programs' session set-up, and the exit code.
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/programs/program_fixture.h"

namespace programs_test {
namespace {

// Drives WinMain with a host or client role and module, then compares what the scripted session
// and the recording window noted down with literal expectations. RunProgram hangs the closing of
// the window on the idle hook, so a run that reaches its message loop ends by itself, while a run
// that fails earlier returns without it. One table of failures feeds a parameterised test, each
// row arming the doubles before the run. Two tests call FindTcpIpConnection directly, and the last
// checks ResetCoreState. The program keeps its state in globals, so doubles are arranged before
// RunProgram and results read after it.
const char* const kHostGreeting = "Welcome to Parlix 1.0!";
const char* const kClientGreeting = "Welcome to Parlix verison 1.0";

// Keeps only the operation and the object it was made on, so a whole sequence can be compared with
// one == while the arguments are checked separately.
std::vector<std::pair<Op, int>> OpsWithInstance(const std::vector<doubles::SessionCall>& calls) {
    std::vector<std::pair<Op, int>> ops;
    for (const auto& call : calls) {
        ops.emplace_back(call.op, call.instance);
    }
    return ops;
}

class StartupTest : public ProgramTest {
  protected:
    // Runs the entry routine; once the program idles, its window is closed as a user would.
    int RunProgram(const ProgramRole& role, const ProgramModule& module) {
        // WinMain is handed only the module, so the role has to be in place before the call. Only
        // its address is kept, so the role must outlive the run.
        programRole = &role;
        // The hook captures this fixture and does nothing until the main window exists. The flag
        // is set before posting, so a program that idles again before it handles WM_CLOSE does not
        // get a second one.
        window.onIdleWait = [this](int) {
            if (mainWindow != nullptr && !closeRequested_) {
                closeRequested_ = true;
                window.Post(mainWindow, WM_CLOSE);
            }
        };
        return WinMain(&module, nullptr, nullptr, SW_SHOWNORMAL);
    }
    // Not cleared after a run, so one test object can close only one run; a second RunProgram in
    // the same test would idle without being closed.
    bool closeRequested_ = false;
};

TEST_F(StartupTest, HostStartsInOrderAndEndsWithExitCodeZeroWhenClosed) {
    // Starts as true so that the check below also fails if no message box opens and the hook never
    // runs.
    bool touchedDuringGreeting = true;
    window.whileMessageBoxOpen = [&](const doubles::RecordedMessageBox&) {
        touchedDuringGreeting = !session.Calls().empty();
    };
    EXPECT_EQ(RunProgram(host::kRole, host::kModule), 0);
    EXPECT_FALSE(window.runaway);

    EXPECT_EQ(Boxes(), (std::vector<Box>{{false, kHostGreeting, "Welcome!", MB_OK}}));
    EXPECT_FALSE(touchedDuringGreeting) << "the session was touched before the greeting closed";

    // Instance 1 is directPlay, instance 2 the connection's test object.
    const std::vector<std::pair<Op, int>> expected = {
        {Op::CoInitialize, 0},         {Op::CoCreateInstance, 1},
        {Op::EnumConnections, 1},      {Op::CoCreateInstance, 2},
        {Op::InitializeConnection, 2}, {Op::Release, 2},
        {Op::InitializeConnection, 1}, {Op::Open, 1},
        {Op::CreateGroup, 1},          {Op::CreatePlayer, 1},
        {Op::EnumGroups, 1},           {Op::AddPlayerToGroup, 1},
    };
    auto actions = OpsWithInstance(session.Actions());
    // Guards the iterator arithmetic below, which would run past the end if fewer actions than
    // expected were recorded.
    ASSERT_GE(actions.size(), expected.size());
    // Only the opening sequence is pinned. What the message loop does afterwards may vary, apart
    // from the very last action, which must be the release of directPlay.
    EXPECT_EQ(std::vector(actions.begin(), actions.begin() + static_cast<long>(expected.size())),
              expected);
    EXPECT_EQ(actions.back(), (std::pair<Op, int>{Op::Release, 1}));

    const auto opens = session.CallsOf(Op::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, DPOPEN_CREATE);
    const DPSESSIONDESC2& desc = *opens[0].sessionDesc;
    EXPECT_EQ(desc.dwSize, kDpSessionDescSize);
    EXPECT_EQ(desc.dwFlags, 0u);
    EXPECT_TRUE(desc.guidApplication == parlix::kApplicationGuid);
    // The host leaves the instance GUID zero because it is creating a session; the client test
    // expects the GUID its search found instead.
    EXPECT_TRUE(desc.guidInstance == GUID{});
    EXPECT_EQ(desc.dwMaxPlayers, parlix::kMaxPlayers);
    EXPECT_EQ(desc.lpszPasswordA, nullptr);
    EXPECT_EQ(opens[0].sessionName, "Parlix!");
    EXPECT_EQ(session.CallsOf(Op::CreateGroup).at(0).shortName, "Parlix");
    EXPECT_EQ(session.CallsOf(Op::CreatePlayer).at(0).shortName, "Admin");
    EXPECT_EQ(session.CallsOf(Op::EnumConnections).at(0).flags, 0u);
    EXPECT_TRUE(session.CallsOf(Op::EnumConnections).at(0).nullApplication);
    EXPECT_EQ(session.CallsOf(Op::CoCreateInstance).at(0).size, doubles::kAllClassContexts);
    EXPECT_TRUE(session.CallsOf(Op::CoCreateInstance).at(0).rightClass);

    // The window: created from "PARLIX" without owner, shown with the show command.
    auto dialogs = window.Dialogs();
    // From here on the window is examined after WinMain has returned, so the texts, list items and
    // enabled state are those the run left behind.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->templateName, "PARLIX");
    EXPECT_EQ(dialogs[0]->parent, nullptr);
    EXPECT_EQ(dialogs[0]->showCommand, SW_SHOWNORMAL);
    EXPECT_EQ(window.Text(dialogs[0]->handle, kMessageLine), "Enter Message Here!");
    EXPECT_EQ(window.Items(dialogs[0]->handle, kChannelList), (std::vector<std::string>{"Parlix"}));
    EXPECT_EQ(window.Items(dialogs[0]->handle, kUsersList), (std::vector<std::string>{"Admin"}));
    EXPECT_EQ(window.Text(dialogs[0]->handle, kTotalUsersField), "1");
    EXPECT_FALSE(dialogs[0]->enabled);
}

TEST_F(StartupTest, ClientSearchesJoinsAndTakesPartInTheFirstChannel) {
    // The group that the client must join is created first, and the host's player is put into it
    // so that the users list has somebody besides the newcomer.
    const DPID rootGroup = session.AddGroup("Parlix");
    const DPID lobby = session.AddGroup("Lobby");
    const DPID hostPlayer = session.AddPlayer("Admin");
    session.Join(rootGroup, hostPlayer);
    // The one session the search can find. Its instance GUID must come back in the descriptor
    // passed to Open, which shows that the client joins what it found.
    session.sessions = {{kFoundInstance, parlix::kApplicationGuid, "Parlix!"}};
    EXPECT_EQ(RunProgram(client::kRole, client::kModule), 0);

    EXPECT_EQ(Boxes(), (std::vector<Box>{{false, kClientGreeting, "Welcome!", MB_OK}}));
    const auto searches = session.CallsOf(Op::EnumSessions);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].timeout, 5000u);
    EXPECT_EQ(searches[0].flags, DPENUMSESSIONS_AVAILABLE);
    EXPECT_TRUE(searches[0].sessionDesc->guidApplication == parlix::kApplicationGuid);
    EXPECT_EQ(searches[0].sessionDesc->dwSize, kDpSessionDescSize);
    const auto opens = session.CallsOf(Op::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, DPOPEN_JOIN);
    EXPECT_TRUE(opens[0].sessionDesc->guidInstance == kFoundInstance);
    EXPECT_EQ(session.CallsOf(Op::CreatePlayer).at(0).shortName, "Newbie");
    const auto adds = session.CallsOf(Op::AddPlayerToGroup);
    ASSERT_EQ(adds.size(), 1u);
    // "Lobby" stands ahead of "Parlix" in the channel list checked below, yet the player goes into
    // rootGroup. The choice therefore follows the order of the groups, not the order of the list,
    // and the single call shows that Lobby is not joined as well.
    EXPECT_EQ(adds[0].group, rootGroup);
    auto dialogs = window.Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(window.Items(dialogs[0]->handle, kChannelList),
              (std::vector<std::string>{"Lobby", "Parlix"}));
    EXPECT_EQ(window.Items(dialogs[0]->handle, kUsersList),
              (std::vector<std::string>{"Admin", "Newbie"}));
    (void)lobby;
}

// Every way start-up can fail: the boxes shown (after the greeting), and how far it got.
struct FailureCase {
    const char* name;
    bool host;
    // Runs after the default client session is set up and just before WinMain, so it can both arm
    // a failure and undo a default.
    std::function<void(doubles::ScriptedSession&, doubles::RecordingWindow&)> arrange;
    std::vector<Box> boxes;  // without the greeting
    // False only where start-up stops before the greeting, as when the window class cannot be
    // registered.
    bool greeted;
    std::size_t probes;  // InitializeConnection calls on the test object
    // Whether a session was opened at any point. It stays true when directPlay is released
    // afterwards: the HostCreateGroupFails row expects both.
    bool opened;
    bool released;  // directPlay released before the end
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its name
// instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes RunProgram from StartupTest, which already is a GoogleTest fixture, so only the parameter
// interface is added; TestWithParam would bring in a second Test base.
class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, ShowsItsBoxesAndEndsWithExitCodeZero) {
    const FailureCase& c = GetParam();
    // Gives the client a channel and a matching session, so that nothing but the arranged failure
    // can stop it. A host case needs neither, since it creates its own.
    if (!c.host) {
        session.AddGroup("Parlix");
        session.sessions = {{kFoundInstance, parlix::kApplicationGuid, "Parlix!"}};
    }
    c.arrange(session, window);
    const int code = c.host ? RunProgram(host::kRole, host::kModule)
                            : RunProgram(client::kRole, client::kModule);
    EXPECT_EQ(code, 0);
    std::vector<Box> expected;
    if (c.greeted) {
        expected.push_back({false, c.host ? kHostGreeting : kClientGreeting, "Welcome!", MB_OK});
    }
    expected.insert(expected.end(), c.boxes.begin(), c.boxes.end());
    // Compares the full list in order, so an extra box fails the test as surely as a missing one.
    // A row with no boxes expects the greeting alone.
    EXPECT_EQ(Boxes(), expected);
    EXPECT_TRUE(window.Dialogs().empty());
    // With no window created and no idle wait, the program never reached its message loop, and the
    // closing hook in RunProgram had no part in ending it.
    EXPECT_EQ(window.idleWaits, 0);
    std::size_t probes = 0;
    for (const auto& call : session.CallsOf(Op::InitializeConnection)) {
        // Counts only calls on instance 2, the test object; directPlay, instance 1, gets an
        // InitializeConnection of its own once a connection is chosen. The comparison adds 0 or 1.
        probes += call.instance == 2;
    }
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(session.opened, c.opened);
    std::size_t mainReleases = 0;
    for (const auto& call : session.CallsOf(Op::Release)) {
        mainReleases += call.instance == 1;
    }
    EXPECT_EQ(mainReleases, c.released ? 1u : 0u);
    // Holds for every row, whether directPlay was never created or was created and released again.
    EXPECT_EQ(directPlay, nullptr);
}

// The box shared by most rows. The RegisterClass row spells its box out because its caption is
// "PARLIX" instead of "Error".
const Box kError(const char* text) {
    return {false, text, "Error", MB_ICONERROR};
}

// The values after each arrange function are boxes, greeted, probes, opened and released.
// HostOpenFails, for example, ends in 1, false, true: the connection passed its test, Open failed,
// and directPlay was still released. Row names become part of the test names, so they must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryBox, StartupFailureTest,
    ::testing::Values(FailureCase{"RegisterClassFails",
                                  true,
                                  [](auto&, auto& w) { w.failRegisterClass = true; },
                                  {{false, "RegisterClass Failed!", "PARLIX", MB_ICONERROR}},
                                  false,
                                  0,
                                  false,
                                  false},
                      FailureCase{"DirectPlayObjectCannotBeCreated",
                                  true,
                                  [](auto& s, auto&) { s.FailNext(Op::CoCreateInstance); },
                                  {kError("CoCreateInstance Failed!!")},
                                  true,
                                  0,
                                  false,
                                  false},
                      FailureCase{"NoConnectionBearsTheNameExactly",
                                  true,
                                  [](auto& s, auto&) {
                                      // Replaces the default list, so no entry matches. The
                                      // expected result is a silent end: no probe and no box after
                                      // the greeting, but directPlay released.
                                      s.connections = {
                                          {"internet TCP/IP Connection For DirectPlay", {1}, {}},
                                          {"Modem Connection For DirectPlay", {2}, {}}};
                                  },
                                  {},
                                  true,
                                  0,
                                  false,
                                  true},
                      FailureCase{"ConnectionFailsItsTestAndTheSecondOfThatNameIsNeverTried",
                                  true,
                                  [](auto& s, auto&) {
                                      // Makes two connections of the same name. Were the copy
                                      // tried after the first one failed, the probe count would be
                                      // 2 instead of 1.
                                      s.connections.push_back(s.connections.front());
                                      s.FailNext(Op::InitializeConnection);
                                  },
                                  {},
                                  true,
                                  1,
                                  false,
                                  true},
                      FailureCase{"HostOpenFails",
                                  true,
                                  [](auto& s, auto&) { s.FailNext(Op::Open); },
                                  {kError("Open Failed!!")},
                                  true,
                                  1,
                                  false,
                                  true},
                      FailureCase{"HostCreateGroupFails",
                                  true,
                                  [](auto& s, auto&) { s.FailNext(Op::CreateGroup); },
                                  {kError("CreateGroup Failed!!")},
                                  true,
                                  1,
                                  true,
                                  true},
                      FailureCase{"HostCreatePlayerFails",
                                  true,
                                  [](auto& s, auto&) { s.FailNext(Op::CreatePlayer); },
                                  {kError("Could not create player!")},
                                  true,
                                  1,
                                  true,
                                  true},
                      FailureCase{"ClientFindsNoSession",
                                  false,
                                  [](auto& s, auto&) { s.sessions.clear(); },
                                  {kError("Could not connect to server!")},
                                  true,
                                  1,
                                  false,
                                  true},
                      FailureCase{"ClientCreatePlayerFails",
                                  false,
                                  [](auto& s, auto&) { s.FailNext(Op::CreatePlayer); },
                                  {kError("Could not create player!")},
                                  true,
                                  1,
                                  true,
                                  true},
                      FailureCase{"MainWindowCannotBeCreated",
                                  true,
                                  [](auto&, auto& w) { w.failCreateDialog = true; },
                                  {kError("CreateDialog Failed!!")},
                                  true,
                                  1,
                                  true,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection's test object cannot be created: the enumeration ends at once with its box.
TEST_F(ProgramTest, ConnectionTestObjectThatCannotBeCreatedEndsTheSearchWithItsBox) {
    // Calling the callback directly makes the test object's creation the first CoCreateInstance.
    // In a whole run the first one is directPlay's, so the same arrangement there gives the
    // "CoCreateInstance Failed!!" case.
    session.FailNext(Op::CoCreateInstance);
    DPNAME name{kDpNameSize, 0, const_cast<char*>(parlix::kConnectionName), nullptr};
    char data[4] = {1, 2, 3, 4};
    // FALSE tells the enumeration to stop. It is returned for a chosen connection too, so
    // connectionData being null is what marks the failure.
    EXPECT_EQ(FindTcpIpConnection(nullptr, data, sizeof data, &name, 0, nullptr), FALSE);
    EXPECT_EQ(Boxes(), (std::vector<Box>{kError("InitDirectPlay Failed!!")}));
    EXPECT_EQ(connectionData, nullptr);
    EXPECT_EQ(session.CountOf(Op::InitializeConnection), 0u);
}

TEST_F(ProgramTest, ChosenConnectionIsCopiedWhole) {
    DPNAME name{kDpNameSize, 0, const_cast<char*>(parlix::kConnectionName), nullptr};
    char data[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(FindTcpIpConnection(nullptr, data, sizeof data, &name, 0, nullptr), FALSE);
    ASSERT_NE(connectionData, nullptr);
    // The pointer must differ because the enumeration's data is only lent for the duration of the
    // callback; keeping it would leave connectionData dangling.
    EXPECT_NE(connectionData, static_cast<void*>(data));
    EXPECT_EQ(std::memcmp(connectionData, data, sizeof data), 0);
    EXPECT_EQ(session.CountOf(Op::Release), 1u);  // the test object
}

// Every test starts from ResetCoreState: after a whole run, and whatever the run did not touch
// set by hand, it must leave nothing behind that a fresh program would not have.
TEST_F(StartupTest, ResetAfterAWholeRunLeavesTheStateOfAFreshProgram) {
    // The assertions that follow prove that the run really set these globals; otherwise the checks
    // after the reset would pass without testing anything.
    ASSERT_EQ(RunProgram(host::kRole, host::kModule), 0);
    ASSERT_NE(programInstance, nullptr);
    ASSERT_NE(windowClass.lpszClassName, nullptr);
    ASSERT_NE(mainWindow, nullptr);
    ASSERT_NE(connectionData, nullptr);
    ASSERT_GT(channelCount, 0);
    ASSERT_NE(loopMessage.message, 0u);    // the quit request
    AppendPlayerNode(2, DPNAME{}, "Bob");  // the close handling freed the roster
    // The counters and indexes from here on get nonzero values by hand, so that a reset which
    // skips one of them is noticed.
    receiveBufferSize = 64;
    receiveBuffer = std::malloc(receiveBufferSize);
    pendingMessageCount = 3;
    chatLineCount = 4;
    enumIndex = 5;
    listedUserCount = 6;
    CopyText(textBuffer, "scratch");
    CopyText(messageText, "line");
    // Points into messageText, so the reset has to clear the record's pointer as well as the text
    // itself.
    chatRecord = DPCHAT{kDpChatSize, 0, messageText.data()};
    globalMessage = true;
    currentChannel = 1;

    ResetCoreState();

    EXPECT_EQ(programRole, nullptr);
    EXPECT_EQ(directPlay, nullptr);
    EXPECT_EQ(connectionData, nullptr);
    EXPECT_EQ(connectionBlock, nullptr);
    EXPECT_EQ(receiveBuffer, nullptr);
    EXPECT_EQ(receiveBufferSize, 0u);
    EXPECT_EQ(pendingMessageCount, 0u);
    EXPECT_EQ(localPlayer, nullptr);
    EXPECT_EQ(channelCount, 0);
    EXPECT_EQ(currentChannel, 0);
    // Comparing with a value-initialised object of the same type covers every element, not just
    // those below channelCount.
    EXPECT_EQ(channelIds, decltype(channelIds){});
    EXPECT_EQ(channelNames, decltype(channelNames){});
    EXPECT_EQ(channelNameRecords[0].lpszShortNameA, nullptr);
    EXPECT_EQ(chatLineCount, 0);
    EXPECT_EQ(enumIndex, 0);
    EXPECT_EQ(listedUserCount, 0);
    // Compares the entire buffer, so characters left behind a leading terminator would fail as
    // well.
    EXPECT_EQ(textBuffer, TextField{});
    EXPECT_EQ(messageText, TextField{});
    EXPECT_EQ(chatRecord.lpszMessageA, nullptr);
    EXPECT_FALSE(globalMessage);
    EXPECT_EQ(programInstance, nullptr);
    EXPECT_EQ(windowClass.lpszClassName, nullptr);
    EXPECT_EQ(windowClass.lpfnWndProc, nullptr);
    EXPECT_EQ(mainWindow, nullptr);
    EXPECT_EQ(loopMessage.message, 0u);
    // WM_QUIT carries the exit code in wParam, so it is checked along with the message number.
    EXPECT_EQ(loopMessage.wParam, 0u);
}

}  // namespace
}  // namespace programs_test
