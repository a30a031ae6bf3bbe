// The session event dispatcher: receiving, and every system message with the host's and the
// client's differences.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "tests/core/core_fixture.h"

namespace {

using doubles::Op;
using Strings = std::vector<std::string>;

// Tests here queue messages on the scripted session, let the dispatcher handle them and compare
// the lists, the tables and the recorded calls. The three ids stay 0 until a test adds the group
// or player.
class DispatcherTest : public CoreTest {
  protected:
    // A host with "Parlix" (root) and "Lounge", and remote players: Bob in the root channel and
    // Carol in the lounge. Admin has listed the root channel (Admin, Bob).
    void StartHostWithLounge() {
        // Added before StartHost, which lists the session's groups and the root channel's members.
        // Bob therefore gets a node and Carol, in the lounge, does not; several tests rest on that
        // difference. StartHost also clears the recorded calls, so later counts hold what the test
        // itself causes.
        lounge = session.AddGroup("Lounge");
        bob = AddRemotePlayer("Bob", root);
        carol = AddRemotePlayer("Carol", lounge);
        StartHost();
    }

    // Only the root channel is left, and the host's player was put back into it once.
    void ExpectAdminSentBackToTheRootAlone() {
        EXPECT_EQ(currentChannel, 0);
        EXPECT_EQ(TableIds(), std::vector<DPID>{root});
        // Exactly one call is allowed: a second would mean that two messages both sent the player
        // back.
        const auto adds = session.CallsOf(Op::AddPlayerToGroup);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0].group, root);
        EXPECT_EQ(adds[0].player, admin);
    }

    DPID lounge = 0;
    DPID bob = 0;
    DPID carol = 0;
};

// ---- Receiving ----

TEST_F(DispatcherTest, FirstCallOnlyGrowsTheBufferAndTheNextHandlesTheMessage) {
    StartHost();
    bob = AddRemotePlayer("Bob");
    session.PushChat(bob, 0, 0, "hello");
    // Read before the delivery, while the message is still at the head of the queue.
    const DWORD needed = session.HeadMessageSize();

    ProcessIncoming();
    EXPECT_NE(receiveBuffer, nullptr);
    // The buffer grows to the exact size of the waiting message, which stays queued for the next
    // call.
    EXPECT_EQ(receiveBufferSize, needed);
    EXPECT_EQ(session.QueuedMessages(), 1u);
    EXPECT_TRUE(ChatLog().empty());

    ProcessIncoming();
    EXPECT_EQ(session.QueuedMessages(), 0u);
    EXPECT_EQ(ChatLog(), Strings{"Bob: hello"});
}

// Four calls for two messages: the first offers 0 bytes and grows, the second delivers "hi", the
// third finds the buffer too small for the 100 characters and regrows, the fourth delivers them.
TEST_F(DispatcherTest, OnlyTheLastMessagesSizeIsOfferedSoALongerOneRegrowsOnce) {
    StartHost();
    bob = AddRemotePlayer("Bob");
    session.PushChat(bob, 0, 0, "hi");
    session.PushChat(bob, 0, 0, std::string(100, 'x'));
    ProcessIncoming();
    ProcessIncoming();
    ASSERT_EQ(ChatLog().size(), 1u);
    ProcessIncoming();  // too small again: regrows only
    EXPECT_EQ(ChatLog().size(), 1u);
    EXPECT_EQ(session.QueuedMessages(), 1u);
    ProcessIncoming();
    EXPECT_EQ(ChatLog().size(), 2u);
    const auto receives = session.CallsOf(Op::Receive);
    ASSERT_EQ(receives.size(), 4u);
    EXPECT_EQ(receives[0].flags, DPRECEIVE_ALL);
    // An offer of 0 bytes makes the session report the size it needs instead of delivering.
    EXPECT_EQ(receives[0].size, 0u);
}

TEST_F(DispatcherTest, FailedReceiveHandlesNothingAndKeepsTheMessage) {
    StartHost();
    session.PushSessionLost();
    ProcessIncoming();  // grows the buffer
    // A failure other than a buffer that is too small: the message must survive it, and the next
    // call shows the box.
    session.FailNext(Op::Receive, DPERR_GENERIC);
    ProcessIncoming();
    EXPECT_TRUE(windows.messageBoxes.empty());
    EXPECT_EQ(session.QueuedMessages(), 1u);
    ProcessIncoming();
    EXPECT_EQ(windows.messageBoxes.size(), 1u);
}

// One message that the dispatcher must drop. The record is made by a function, so it is built when
// the test runs, and the sender is kept apart from it because a system record counts only when it
// comes from DPID_SYSMSG.
struct IgnoredCase {
    const char* label;
    DPID from;
    std::vector<std::uint8_t> (*bytes)();
};
// GoogleTest finds PrintTo by argument lookup in the type's namespace and names the case by its
// label in failures; the later case types do the same.
void PrintTo(const IgnoredCase& c, std::ostream* os) {
    *os << c.label;
}

// A well-formed loss record. It is sent from a player's id, so only the sender can be the reason
// to ignore it: the same record from the system would open a message box.
std::vector<std::uint8_t> LostRecord() {
    DPMSG_SESSIONLOST record{DPSYS_SESSIONLOST};
    std::vector<std::uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// Complete as a generic record, so the unknown type alone is the reason to drop it.
std::vector<std::uint8_t> UnknownType() {
    DPMSG_GENERIC record{0x0999};
    std::vector<std::uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// A chat record cut short after its type.
std::vector<std::uint8_t> ShortChat() {
    DPMSG_GENERIC record{DPSYS_CHAT};
    // The type and four zero bytes after it: longer than a generic record, but without the rest of
    // a chat record.
    std::vector<std::uint8_t> bytes(sizeof(record) + 4);
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// A creation record whose name points outside the delivered record.
std::vector<std::uint8_t> NameOutsideTheRecord() {
    // Static, so the pointer still leads to readable text after the return. The record must be
    // dropped because the name lies outside its bytes, even though reading it would succeed.
    static char elsewhere[] = "Mallory";
    DPMSG_CREATEPLAYERORGROUP record{};
    record.dwType = DPSYS_CREATEPLAYERORGROUP;
    record.dwPlayerType = DPPLAYERTYPE_PLAYER;
    record.dpId = 0x4242;
    record.dpnName = {kDpNameSize, 0, elsewhere, elsewhere};
    std::vector<std::uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

class IgnoredMessageTest : public DispatcherTest,
                           public ::testing::WithParamInterface<IgnoredCase> {};

// DeliverAll also fails when messages remain, so an ignored message must still be taken off the
// queue and not block those behind it.
TEST_P(IgnoredMessageTest, ChangesNothing) {
    StartHost();
    const auto rosterBefore = RosterIds();
    const auto usersBefore = Users();
    session.PushRaw(GetParam().from, 0, GetParam().bytes());
    DeliverAll();
    EXPECT_TRUE(windows.messageBoxes.empty());
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(RosterIds(), rosterBefore);
    EXPECT_EQ(Users(), usersBefore);
    // Admin is the one user counted at start-up; a creation wrongly accepted would make this 2.
    EXPECT_EQ(listedUserCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Messages, IgnoredMessageTest,
                         ::testing::Values(IgnoredCase{"FromAPlayer", 0x1234, LostRecord},
                                           IgnoredCase{"UnknownType", DPID_SYSMSG, UnknownType},
                                           IgnoredCase{"CutShort", DPID_SYSMSG, ShortChat},
                                           IgnoredCase{"PointerOutsideTheRecord", DPID_SYSMSG,
                                                       NameOutsideTheRecord}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- A player joins a channel ----

struct JoinCase {
    const char* label;
    bool host;
    const char* who;  // "local", "Bob" (has a node), "Dora" (no node), "Carol" (no node)
    bool toCurrent;   // the addition is to the current channel
    std::vector<std::string> log;
};
void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.label;
}

// Each case runs the same join with another player, channel or role. The line depends on these,
// the refill does not.
class JoinTest : public DispatcherTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinTest, WritesTheJoinLineAndRefillsWithTheCurrentChannel) {
    const JoinCase& c = GetParam();
    lounge = session.AddGroup("Lounge");
    bob = AddRemotePlayer("Bob", root);
    // Dora is in no group while the lists are filled at the start, so she has no node when her
    // join arrives.
    const DPID dora = AddRemotePlayer("Dora");
    if (c.host) {
        StartHost();
    } else {
        StartClient();
    }
    const std::string who = c.who;
    const DPID player = who == "local" ? localPlayer->id : who == "Bob" ? bob : dora;
    const DPID group = c.toCurrent ? root : lounge;
    session.Join(group, player);  // the name table runs ahead of the queue
    session.PushAddPlayerToGroup(group, player);
    DeliverAll();

    EXPECT_EQ(ChatLog(), c.log);
    // Whatever the line, the list shows the current channel's members.
    Strings expected;
    // The expected names come from the session's member list and are sorted, because the users
    // list shows its entries in sorted order and not in the order of joining.
    for (DPID member : session.FindGroup(root)->members) {
        expected.push_back(session.FindPlayer(member)->name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Users(), expected);
    // One refill per message, and of the root channel even when the join was to the lounge, since
    // the root is the current channel.
    const auto enums = session.CallsOf(Op::EnumGroupPlayers);
    ASSERT_EQ(enums.size(), 1u);
    EXPECT_EQ(enums[0].group, root);
}

// A line needs two things: a player other than the local one, and the current channel. Whether the
// player already had a node makes no difference, as Dora and Bob show.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    ::testing::Values(
        JoinCase{
            "HostSeesAPlayerWithoutNode", true, "Dora", true, {"-----Dora has joined Parlix-----"}},
        JoinCase{"ClientSeesAPlayerWithoutNode",
                 false,
                 "Dora",
                 true,
                 {"-----Dora has joined Parlix-----"}},
        JoinCase{"LocalPlayerWritesNoLine", true, "local", true, {}},
        JoinCase{"ClientLocalPlayerWritesNoLine", false, "local", true, {}},
        JoinCase{"OtherChannelWritesNoLine", true, "Dora", false, {}},
        JoinCase{"KnownPlayerRejoins", false, "Bob", true, {"-----Bob has joined Parlix-----"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DispatcherTest, JoinOfAPlayerWithoutNodeTakesItsNameFromTheSession) {
    StartHost();
    const DPID dora = AddRemotePlayer("Dora", root);
    session.PushAddPlayerToGroup(root, dora);
    DeliverAll();
    EXPECT_EQ(ChatLog(), Strings{"-----Dora has joined Parlix-----"});
    // One call is enough for a short name; a name too long for the first offer takes two. The
    // refill after the line meets Dora again and must find the node just made for her.
    ASSERT_EQ(session.CountOf(Op::GetPlayerName), 1u);
    EXPECT_EQ(session.CallsOf(Op::GetPlayerName)[0].player, dora);
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, dora}));  // one node, not two
}

// Set up by hand instead of with StartClient, because that would list "Parlix" and leave a channel
// in the table.
TEST_F(DispatcherTest, WithoutAChannelTheUsersListStaysEmpty) {
    programRole = &kClientRole;
    newbie = session.AddPlayer("Newbie");
    MakeLocalPlayer(newbie, "Newbie");  // joined a session without groups
    // A stale entry, so that an empty list at the end proves it was cleared and not merely left
    // alone.
    SendDlgItemMessageA(window, kUsersList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("old"));
    session.PushAddPlayerToGroup(root, admin);
    DeliverAll();
    EXPECT_TRUE(Users().empty());
    EXPECT_TRUE(ChatLog().empty());
    // With no channel in the table there is no current id to enumerate.
    EXPECT_EQ(session.CountOf(Op::EnumGroupPlayers), 0u);
}

TEST_F(DispatcherTest, LocalPlayerJoiningANewChannelListsThatChannel) {
    StartHostWithLounge();
    // The index moves before the messages arrive. The leave then concerns a channel that is no
    // longer current, and the join refills the list from the lounge.
    currentChannel = 1;  // the Join Channel command has moved us
    session.Leave(root, admin);
    session.Join(lounge, admin);
    session.PushDeletePlayerFromGroup(root, admin);
    session.PushAddPlayerToGroup(lounge, admin);
    DeliverAll();
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(Users(), (Strings{"Admin", "Carol"}));
}

// Two messages do different halves of the work: the leave writes the line without a refill, and
// the join to the lounge writes no line but refills, which takes Bob off the list.
TEST_F(DispatcherTest, PlayerMovingAwayLeavesThenOnlyRefills) {
    StartHostWithLounge();
    session.Leave(root, bob);
    session.Join(lounge, bob);
    session.PushDeletePlayerFromGroup(root, bob);
    session.PushAddPlayerToGroup(lounge, bob);
    DeliverAll();
    EXPECT_EQ(ChatLog(), Strings{"-----Bob has left Parlix-----"});
    EXPECT_EQ(Users(), Strings{"Admin"});
    // Moving to another channel is not leaving the session; a node goes when its player is
    // destroyed.
    EXPECT_NE(FindPlayerNode(bob), nullptr);  // the node stays
}

// ---- A player leaves a channel ----

struct LeaveCase {
    const char* label;
    const char* who;  // "local", "Bob" (node), "Carol" (no node)
    bool fromCurrent;
    std::vector<std::string> log;
};
void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.label;
}

class LeaveTest : public DispatcherTest, public ::testing::WithParamInterface<LeaveCase> {};

// Unlike a join, a leave does not ask the session for a missing name: Carol has no node, so she
// gets neither a line nor a node.
TEST_P(LeaveTest, WritesTheLeaveLineOnlyForAKnownOtherPlayerOfTheCurrentChannel) {
    const LeaveCase& c = GetParam();
    StartHostWithLounge();
    const std::string who = c.who;
    const DPID player = who == "local" ? admin : who == "Bob" ? bob : carol;
    const auto usersBefore = Users();
    session.PushDeletePlayerFromGroup(c.fromCurrent ? root : lounge, player);
    DeliverAll();
    EXPECT_EQ(ChatLog(), c.log);
    EXPECT_EQ(Users(), usersBefore);  // not refreshed
    EXPECT_EQ(session.Actions().size(), 0u);
    // The roster holds Admin and Bob before and after: a leave adds no node and removes none.
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, bob}));
}

// In "PlayerWithoutNode" the message names the root channel, so the missing node is the one thing
// that holds the line back.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaveTest,
    ::testing::Values(LeaveCase{"KnownPlayer", "Bob", true, {"-----Bob has left Parlix-----"}},
                      LeaveCase{"LocalPlayer", "local", true, {}},
                      LeaveCase{"OtherChannel", "Bob", false, {}},
                      LeaveCase{"PlayerWithoutNode", "Carol", true, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Creation ----

TEST_F(DispatcherTest, HostCountsThePlayersOfTheSessionInTheTotalUsersField) {
    StartHost();
    EXPECT_EQ(TotalUsers(), "1");
    // Added to no group, so the creation raises the total while the list of the root channel stays
    // as it was.
    const DPID newbieId = AddRemotePlayer("Newbie");
    session.PushCreatePlayer(newbieId, "Newbie");
    DeliverAll();
    EXPECT_EQ(TotalUsers(), "2");
    EXPECT_EQ(listedUserCount, 2);
    EXPECT_EQ(Users(), Strings{"Admin"});  // not listed before it joins
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, newbieId}));
    EXPECT_EQ(FieldText(FindPlayerNode(newbieId)->name), "Newbie");

    // The session forgets the player before the message is handled, just as the name table runs
    // ahead of the queue in a real session.
    session.RemovePlayer(newbieId);
    session.PushDestroyPlayer(newbieId);
    DeliverAll();
    EXPECT_EQ(TotalUsers(), "1");

    // A refill in between does not lead to a wrong count later.
    const DPID a = AddRemotePlayer("A", root);
    // Both players are in the session before either creation is handled. The total must still end
    // at 3, for Admin, A and B, without counting B twice.
    const DPID b = AddRemotePlayer("B", root);
    session.PushCreatePlayer(a, "A");
    session.PushCreatePlayer(b, "B");
    DeliverAll();
    EXPECT_EQ(TotalUsers(), "3");
}

// StartClient lists Admin and Newbie, which makes 2, and the creation adds one for 3. The client
// does this without enumerating the players and without touching the total field.
TEST_F(DispatcherTest, ClientOnlyCounts) {
    StartClient();
    const DPID dora = AddRemotePlayer("Dora");
    session.PushCreatePlayer(dora, "Dora");
    DeliverAll();
    EXPECT_EQ(listedUserCount, 3);
    EXPECT_EQ(TotalUsers(), "");
    EXPECT_EQ(session.CountOf(Op::EnumPlayers), 0u);
    // An empty field could also come from writing an empty text, so the recorded messages are
    // searched for the control itself.
    for (const auto& sent : windows.Window(window)->messages) {
        EXPECT_NE(sent.controlId, kTotalUsersField);
    }
}

TEST_F(DispatcherTest, CreationOfAPlayerARefillAlreadyListedAddsNoSecondNode) {
    StartHost();
    // With the box checked the refill covers the whole session, so it reaches Dora, who is in no
    // group, and makes her node before the creation is handled.
    CheckShowAllUsers(true);
    const DPID dora = AddRemotePlayer("Dora");
    session.PushCreatePlayer(dora, "Dora");
    RefillUsersList();  // the name table is ahead: the refill already lists Dora
    ASSERT_EQ(RosterIds(), (std::vector<DPID>{admin, dora}));
    DeliverAll();
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, dora}));
    // A later rename reaches the one node there is.
    session.RenamePlayer(dora, "Dee");
    session.PushSetPlayerName(dora, "Dee");
    DeliverAll();
    EXPECT_EQ(FieldText(FindPlayerNode(dora)->name), "Dee");
    EXPECT_EQ(ChatLog(), Strings{"-----Dora is now known as Dee-----"});
    PlayerNode* node = FindPlayerNode(dora);
    // Dora's node is the last one; a duplicate would have been appended behind it and missed by
    // the rename.
    EXPECT_EQ(node->next, nullptr);
}

TEST_F(DispatcherTest, CreationOfAGroupIsStoredAndListed) {
    StartHost();
    lounge = session.AddGroup("Lounge");
    session.PushCreateGroup(lounge, "Lounge");
    DeliverAll();
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, lounge}));
    // The table keeps the order of arrival, with the root at 0, while the list box sorts: "Lounge"
    // is second in one and first in the other.
    EXPECT_EQ(TableNames(), (Strings{"Parlix", "Lounge"}));
    EXPECT_EQ(Channels(), (Strings{"Lounge", "Parlix"}));
}

TEST_F(DispatcherTest, RootChannelsOwnCreationDoesNotListItTwice) {
    StartHost();  // the window has listed "Parlix"
    session.PushCreateGroup(root, "Parlix");
    DeliverAll();
    EXPECT_EQ(Channels(), Strings{"Parlix"});
    EXPECT_EQ(TableIds(), std::vector<DPID>{root});
}

TEST_F(DispatcherTest, HostsAddedChannelAppearsOnce) {
    StartHost();
    // What Add Channel leaves: the channel stored at the next slot, the list not touched.
    lounge = session.AddGroup("Lounge");
    CopyText(channelNames[1], "Lounge");
    // The record's name pointers lead into the table's own text for this slot, as in an entry that
    // the dispatcher stores.
    channelNameRecords[1] = {kDpNameSize, 0, channelNames[1].data(), channelNames[1].data()};
    channelIds[1] = lounge;
    channelCount = 2;
    // The id is already in the table, so the message must add the missing list entry without
    // storing the channel again.
    session.PushCreateGroup(lounge, "Lounge");
    DeliverAll();
    EXPECT_EQ(Channels(), (Strings{"Lounge", "Parlix"}));
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, lounge}));
}

TEST_F(DispatcherTest, CreationOfAGroupWithTheTableFullIsNeitherStoredNorListed) {
    StartHost();
    // Slot 0 holds the root, so this fills the remaining kMaxChannels - 1 slots, with ids that
    // differ from each other.
    for (int i = 1; i < kMaxChannels; ++i) {
        AppendChannel(static_cast<DPID>(50000 + i), DPNAME{}, "c");
    }
    // Counted after the filling, so the comparison covers the late message alone.
    const auto listed = Channels().size();
    session.PushCreateGroup(0x7777, "Late");
    DeliverAll();
    EXPECT_EQ(channelCount, kMaxChannels);
    EXPECT_FALSE(FindChannelById(0x7777));
    EXPECT_EQ(Channels().size(), listed);
}

TEST_F(DispatcherTest, CreationOfAnotherTypeDoesNothing) {
    StartHost();
    // 7 is neither the player type nor the group type, so the record must not fall into one of the
    // two branches by default.
    session.PushCreatePlayerOrGroup(7, 0x7777, std::string("Odd"));
    DeliverAll();
    EXPECT_EQ(RosterIds(), std::vector<DPID>{admin});
    EXPECT_EQ(TableIds(), std::vector<DPID>{root});
    EXPECT_EQ(listedUserCount, 1);
}

// ---- Destruction ----

struct RefillCase {
    const char* label;
    bool showAll;
    std::vector<std::string> users;
};
void PrintTo(const RefillCase& c, std::ostream* os) {
    *os << c.label;
}

class DestroyPlayerTest : public DispatcherTest,
                          public ::testing::WithParamInterface<RefillCase> {};

TEST_P(DestroyPlayerTest, RemovesTheNodeAndRefillsByTheShowAllUsersBox) {
    StartHostWithLounge();
    CheckShowAllUsers(GetParam().showAll);
    const DPID dora = AddRemotePlayer("Dora");
    // Dora has a node but no channel. A refill without the box leaves her off the list, yet must
    // not cost her the node.
    AppendPlayerNode(dora, DPNAME{}, "Dora");
    // Taken out of the session first; with the box checked, the refill would otherwise list Bob
    // again.
    session.RemovePlayer(bob);
    session.PushDestroyPlayer(bob);
    DeliverAll();
    EXPECT_EQ(FindPlayerNode(bob), nullptr);
    EXPECT_EQ(RosterIds().front(), admin);
    EXPECT_NE(FindPlayerNode(dora), nullptr);
    EXPECT_EQ(Users(), GetParam().users);
    // The refill reads the box and must not change it.
    EXPECT_EQ(windows.Check(window, kShowAllUsersBox), GetParam().showAll ? BST_CHECKED : 0u);
    EXPECT_TRUE(ChatLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Box, DestroyPlayerTest,
                         ::testing::Values(RefillCase{"Unchecked", false, {"Admin"}},
                                           RefillCase{"Checked", true, {"Admin", "Carol", "Dora"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// The local player's node is the head and owns the rest of the list through next, so removing it
// like another node would take the whole roster with it.
TEST_F(DispatcherTest, DestructionNamingTheLocalPlayerKeepsTheHead) {
    StartHost();
    session.PushDestroyPlayer(admin);
    DeliverAll();
    ASSERT_NE(localPlayer, nullptr);
    EXPECT_EQ(localPlayer->id, admin);
}

// An id that is not in the table must cause no rebuild and no action on the session.
TEST_F(DispatcherTest, DestructionOfAGroupOutsideTheTableChangesNothing) {
    StartHostWithLounge();
    const auto channels = Channels();
    session.PushDestroyGroup(0x9999);
    DeliverAll();
    EXPECT_EQ(Channels(), channels);
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, lounge}));
    EXPECT_EQ(session.Actions().size(), 0u);
}

TEST_F(DispatcherTest, DestructionOfAGroupRebuildsTableAndListAndFollowsTheCurrentChannel) {
    StartHostWithLounge();
    const DPID attic = session.AddGroup("Attic");
    session.PushCreateGroup(attic, "Attic");
    DeliverAll();
    ASSERT_EQ(TableIds(), (std::vector<DPID>{root, lounge, attic}));
    // The attic is at index 2. Once the lounge at index 1 is gone, the rebuilt table has it at
    // index 1, and currentChannel must follow the id and not keep the old number.
    currentChannel = 2;  // in the attic
    session.RemoveGroup(lounge);
    session.PushDestroyGroup(lounge);
    DeliverAll();
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, attic}));
    EXPECT_EQ(TableNames(), (Strings{"Parlix", "Attic"}));
    EXPECT_EQ(Channels(), (Strings{"Attic", "Parlix"}));
    EXPECT_EQ(currentChannel, 1);
    EXPECT_EQ(channelIds[static_cast<std::size_t>(currentChannel)], attic);
    // The current channel survived, so the player must not be moved to the root.
    EXPECT_EQ(session.CountOf(Op::AddPlayerToGroup), 0u);
}

TEST_F(DispatcherTest, DestructionOfTheCurrentChannelReturnsToTheRoot) {
    StartHostWithLounge();
    // The host's player is moved into the lounge by hand, so the group destroyed here is the one
    // it is in.
    currentChannel = 1;
    session.Leave(root, admin);
    session.Join(lounge, admin);
    session.RemoveGroup(lounge);
    // The members' leaves come before the destruction. Admin's writes no line because it is the
    // local player's.
    session.PushDeletePlayerFromGroup(lounge, admin);
    session.PushDeletePlayerFromGroup(lounge, carol);
    session.PushDestroyGroup(lounge);
    DeliverAll();
    ExpectAdminSentBackToTheRootAlone();
    EXPECT_EQ(ChatLog(), Strings{});  // Carol had no node here
}

// The first message is about the attic, but the lounge, where the player is, has already gone from
// the session too. Both messages together must send the player back to the root once, not twice.
TEST_F(DispatcherTest, CurrentChannelGoneAheadOfItsMessageStillReturnsToTheRoot) {
    StartHostWithLounge();
    const DPID attic = session.AddGroup("Attic");
    session.PushCreateGroup(attic, "Attic");
    DeliverAll();
    currentChannel = 1;
    session.Leave(root, admin);
    session.Join(lounge, admin);
    // Both channels leave the name table before either message is handled.
    session.RemoveGroup(attic);
    session.RemoveGroup(lounge);
    session.PushDestroyGroup(attic);
    session.PushDeletePlayerFromGroup(lounge, admin);
    session.PushDestroyGroup(lounge);
    DeliverAll();
    ExpectAdminSentBackToTheRootAlone();
}

TEST_F(DispatcherTest, DestroyedChannelBelowTheCurrentOneKeepsItsIdAndUsersFollow) {
    StartHostWithLounge();
    const DPID attic = session.AddGroup("Attic");
    session.PushCreateGroup(attic, "Attic");
    DeliverAll();
    // Only the index is moved; Admin does not join the attic in the session, which is why the list
    // at the end holds Dora alone.
    currentChannel = 2;
    session.RemoveGroup(lounge);
    session.PushDestroyGroup(lounge);
    const DPID dora = AddRemotePlayer("Dora", attic);
    session.PushAddPlayerToGroup(attic, dora);
    DeliverAll();
    // The line shows that the current channel is still matched by id after the attic moved from
    // index 2 to 1.
    EXPECT_EQ(ChatLog(), Strings{"-----Dora has joined Attic-----"});
    EXPECT_EQ(Users(), Strings{"Dora"});
}

// ---- Renames ----

TEST_F(DispatcherTest, RenameOfAnotherPlayerWritesOldAndNewNameWhateverItsChannel) {
    StartHostWithLounge();
    AppendPlayerNode(carol, DPNAME{}, "Carol");  // known, in the lounge
    session.RenamePlayer(carol, "Caz");
    session.PushSetPlayerName(carol, "Caz");
    DeliverAll();
    // The old name comes from the node, so the line has to be composed before the node takes the
    // new one.
    EXPECT_EQ(ChatLog(), Strings{"-----Carol is now known as Caz-----"});
    EXPECT_EQ(FieldText(FindPlayerNode(carol)->name), "Caz");
    // Carol is in the lounge: her rename is announced in the log, but the list still covers the
    // root channel.
    EXPECT_EQ(Users(), (Strings{"Admin", "Bob"}));
}

TEST_F(DispatcherTest, RenameOfTheLocalPlayerWritesNoLine) {
    StartHostWithLounge();
    session.RenamePlayer(admin, "Boss");
    session.PushSetPlayerName(admin, "Boss");
    DeliverAll();
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(FieldText(localPlayer->name), "Boss");
    // dpName points at the text in the same node, so writing the name there changes both.
    EXPECT_EQ(ShortNameOf(&localPlayer->dpName), "Boss");
    EXPECT_EQ(Users(), (Strings{"Bob", "Boss"}));
}

TEST_F(DispatcherTest, RenameOfAPlayerWithoutNodeStillWritesALine) {
    StartHostWithLounge();  // Carol has no node here
    // The session itself still says "Carol", and that is where the old name comes from when there
    // is no node.
    session.PushSetPlayerName(carol, "Caz");
    DeliverAll();
    ASSERT_EQ(ChatLog().size(), 1u);
    EXPECT_EQ(ChatLog()[0], "-----Carol is now known as Caz-----");
    EXPECT_EQ(FieldText(FindPlayerNode(carol)->name), "Caz");
}

TEST_F(DispatcherTest, RenameOfAGroupDoesNothing) {
    StartHostWithLounge();
    // A group rename uses the same message as a player's, with another type; the stored channel
    // name must stay.
    session.PushSetPlayerOrGroupName(DPPLAYERTYPE_GROUP, lounge, std::string("Den"));
    DeliverAll();
    EXPECT_TRUE(ChatLog().empty());
    EXPECT_EQ(TableNames(), (Strings{"Parlix", "Lounge"}));
    EXPECT_EQ(session.Actions().size(), 0u);
}

class RenameRefillTest : public DispatcherTest, public ::testing::WithParamInterface<RefillCase> {};

// The refill after a rename keeps the scope of the list: the root channel's members, or with the
// box checked also Carol from the lounge.
TEST_P(RenameRefillTest, RefillFollowsTheShowAllUsersBox) {
    StartHostWithLounge();
    CheckShowAllUsers(GetParam().showAll);
    session.RenamePlayer(bob, "Bobby");
    session.PushSetPlayerName(bob, "Bobby");
    DeliverAll();
    EXPECT_EQ(Users(), GetParam().users);
}

INSTANTIATE_TEST_SUITE_P(Box, RenameRefillTest,
                         ::testing::Values(RefillCase{"Unchecked", false, {"Admin", "Bobby"}},
                                           RefillCase{
                                               "Checked", true, {"Admin", "Bobby", "Carol"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Dora joins a channel that is not current. The refill still happens, and the checked box widens
// it to the whole session; unchecked, the list would be Admin and Bob.
TEST_F(DispatcherTest, JoinRefillFollowsTheShowAllUsersBox) {
    StartHostWithLounge();
    CheckShowAllUsers(true);
    const DPID dora = AddRemotePlayer("Dora", lounge);
    session.PushAddPlayerToGroup(lounge, dora);
    DeliverAll();
    EXPECT_EQ(Users(), (Strings{"Admin", "Bob", "Carol", "Dora"}));
}

// ---- Chat lines ----

struct ChatCase {
    // The two addresses are given by words because the ids exist only once the test has set up its
    // session; an empty word becomes id 0, meaning no such address.
    const char* label;
    bool host;
    const char* toPlayer;  // "", "local", "other"
    const char* toGroup;   // "", "current", "lounge"
    bool shown;
};
void PrintTo(const ChatCase& c, std::ostream* os) {
    *os << c.label;
}

class ChatTest : public DispatcherTest, public ::testing::WithParamInterface<ChatCase> {};

// The host drops a line when it is for another group and not for its own player; the client shows
// what it is given.
TEST_P(ChatTest, HostTakesOnlyLinesForItsChannelOrItselfTheClientTakesAll) {
    const ChatCase& c = GetParam();
    lounge = session.AddGroup("Lounge");
    bob = AddRemotePlayer("Bob", root);
    if (c.host) {
        StartHost();
    } else {
        StartClient();
    }
    const std::string toPlayer = c.toPlayer;
    const std::string toGroup = c.toGroup;
    // 0x5555 belongs to no player here: it stands for a line addressed to somebody else.
    const DPID playerId = toPlayer == "local" ? localPlayer->id : toPlayer == "other" ? 0x5555 : 0;
    const DPID groupId = toGroup == "current" ? root : toGroup == "lounge" ? lounge : 0;
    session.PushChat(bob, playerId, groupId, "hi");
    DeliverAll();
    EXPECT_EQ(ChatLog(), c.shown ? Strings{"Bob: hi"} : Strings{});
}

// The pair of "HostOtherChannel" cases with a player shows the order of the test: the lounge alone
// would hide the line, but the local player's id in it is enough to show it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatTest,
    ::testing::Values(ChatCase{"HostEveryone", true, "", "", true},
                      ChatCase{"HostCurrentChannel", true, "", "current", true},
                      ChatCase{"HostOtherChannel", true, "", "lounge", false},
                      ChatCase{"HostOtherChannelButToItsPlayer", true, "local", "lounge", true},
                      ChatCase{"HostOtherChannelOtherPlayer", true, "other", "lounge", false},
                      ChatCase{"HostDirectToItsPlayer", true, "local", "", true},
                      ChatCase{"ClientOtherChannel", false, "", "lounge", true},
                      ChatCase{"ClientCurrentChannel", false, "", "current", true}),
    [](const auto& info) { return std::string(info.param.label); });

// What a row is comes from the session and the dispatcher, never from its text: the host's player
// by the session's flag, notices by being composed here. Look-alike names get plain rows.
TEST_F(DispatcherTest, RowsAreMarkedAsNoticesOrTheHostsByTheSessionNeverByTheirText) {
    using Rows = std::vector<std::pair<std::string, LPARAM>>;
    // Run as a client, so that the host's player is somebody else and its rows can be told from
    // those of a player with the same name.
    StartClient();
    const DPID impostor = AddRemotePlayer("Admin");
    // A name shaped like a notice. With an empty text its row is the name and ": ", which must
    // still be a plain entry.
    const DPID notice = AddRemotePlayer("-----Newbie was banned by Admin-----");
    session.Join(root, impostor);
    session.PushAddPlayerToGroup(root, impostor);
    session.PushChat(admin, 0, root, "hello");
    session.PushChat(impostor, 0, root, "hello");
    session.PushChat(notice, 0, root, "");
    // Delivered before the rename, because the join line takes the name from the session and would
    // otherwise already read "Admln".
    DeliverAll();
    session.RenamePlayer(impostor, "Admln");
    session.PushSetPlayerName(impostor, "Admln");
    session.Leave(root, impostor);
    session.PushDeletePlayerFromGroup(root, impostor);
    DeliverAll();
    EXPECT_EQ(Kinds(kChatLogList), (Rows{{"-----Admin has joined Parlix-----", kNoticeEntry},
                                         {"Admin: hello", kHostPlayerEntry},
                                         {"Admin: hello", kPlainEntry},
                                         {"-----Newbie was banned by Admin-----: ", kPlainEntry},
                                         {"-----Admin is now known as Admln-----", kNoticeEntry},
                                         {"-----Admln has left Parlix-----", kNoticeEntry}}));

    // The users list: the host's entry is marked, a namesake's is not (same text, sorted after it
    // in the order they joined).
    session.RenamePlayer(impostor, "Admin");
    // No rename message is delivered for the change back, so the "Admin" expected in the list
    // comes from the session's name table.
    session.Join(root, impostor);
    RefillUsersList();
    EXPECT_EQ(Kinds(kUsersList),
              (Rows{{"Admin", kHostPlayerEntry}, {"Admin", kPlainEntry}, {"Newbie", kPlainEntry}}));
}

TEST_F(DispatcherTest, ChatFromASenderWithoutNodeTakesItsNameFromTheSession) {
    StartClient();
    // A player of another channel talks to everyone; this client never listed it.
    const DPID stranger = AddRemotePlayer("Stranger");
    session.PushChat(stranger, 0, 0, "hello all");
    DeliverAll();
    EXPECT_EQ(ChatLog(), Strings{"Stranger: hello all"});
    // Looking up the name also leaves a node, so the next line from this player needs no new
    // lookup.
    EXPECT_NE(FindPlayerNode(stranger), nullptr);
}

TEST_F(DispatcherTest, NameFromTheSessionLongerThanAFieldIsCut) {
    StartClient();
    const std::string longName(600, 'L');
    const DPID stranger = AddRemotePlayer(longName.c_str());
    session.PushChat(stranger, 0, 0, "x");
    DeliverAll();
    ASSERT_EQ(session.CountOf(Op::GetPlayerName), 2u);  // the first offer was too small
    // A field has 260 bytes with its closing zero, so 259 of the 600 letters remain.
    EXPECT_EQ(FieldText(FindPlayerNode(stranger)->name), longName.substr(0, 259));
    ASSERT_EQ(ChatLog().size(), 1u);
    // The name alone fills the line, which leaves no room for ": " or the text.
    EXPECT_EQ(ChatLog()[0], longName.substr(0, 259));
}

TEST_F(DispatcherTest, ChatFromAPlayerTheSessionDoesNotKnowWritesNothing) {
    StartClient();
    // No node and no name in the session for this id: the line is dropped and no nameless node is
    // made.
    session.PushChat(0x6666, 0, 0, "ghost");
    DeliverAll();
    EXPECT_TRUE(ChatLog().empty());
    // The local player is the head although Admin was in the session first.
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{newbie, admin}));
}

TEST_F(DispatcherTest, ChatWithoutTextWritesTheSenderAlone) {
    StartHost();
    bob = AddRemotePlayer("Bob", root);
    // No text at all, as opposed to an empty one; the separator is written all the same.
    session.PushChat(bob, 0, 0, std::nullopt);
    DeliverAll();
    EXPECT_EQ(ChatLog(), Strings{"Bob: "});
}

TEST_F(DispatcherTest, LongNamesAndLinesStayWithinTheFieldAtACharacterBoundary) {
    StartHost();
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        // Two bytes for each character, so 259 bytes is an odd limit that falls inside one: 129
        // characters take 258.
        accents += "\xC3\xA9";  // 300 bytes
    }
    bob = AddRemotePlayer("Bob", root);
    session.PushCreatePlayer(bob, accents);
    DeliverAll();
    // 259 bytes would split the 130th character.
    EXPECT_EQ(FieldText(FindPlayerNode(bob)->name), accents.substr(0, 258));

    // The leading "x" makes 201 bytes, so the name fits its field uncut and what is shortened is
    // the line.
    const std::string name = "x" + accents.substr(0, 200);
    std::string euros;
    for (int i = 0; i < 80; ++i) {
        // Three bytes each: of the 56 bytes left, 18 signs take 54, and the last two stay unused
        // because a 19th would be split.
        euros += "\xE2\x82\xAC";  // 240 bytes
    }
    const DPID carl = AddRemotePlayer(name.c_str(), root);
    session.PushCreatePlayer(carl, name);
    session.PushChat(carl, 0, 0, euros);
    DeliverAll();
    ASSERT_EQ(ChatLog().size(), 1u);
    // 203 bytes of name and ": ", then the whole euro signs that fit in the 56 bytes left.
    EXPECT_EQ(ChatLog()[0], name + ": " + euros.substr(0, 54));
}

// ---- Loss of the session ----

TEST_F(DispatcherTest, EachLossOfTheSessionShowsOneBoxAndNothingElseChanges) {
    StartHostWithLounge();
    std::size_t receivesDuringBox = 0;
    windows.whileMessageBoxOpen = [&](const doubles::RecordedMessageBox&) {
        // Overwritten by each box, so in the end it holds the count while the last one was open:
        // 3, one call to grow the buffer and two to deliver.
        receivesDuringBox = session.CountOf(Op::Receive);
    };
    session.PushSessionLost();
    session.PushSessionLost();
    DeliverAll();
    ASSERT_EQ(windows.messageBoxes.size(), 2u);
    for (const auto& box : windows.messageBoxes) {
        EXPECT_EQ(box.owner, window);
        EXPECT_EQ(box.text, "Host has disconnected!");
        EXPECT_EQ(box.caption, "Uh Oh!");
        EXPECT_EQ(box.type, MB_ICONERROR);
    }
    // Equal counts show that nothing was received after the last box.
    EXPECT_EQ(receivesDuringBox, session.CountOf(Op::Receive));
    // The loss is reported and no more: channels, roster and session pointer are kept as they
    // were.
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, lounge}));
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, bob}));
    EXPECT_EQ(directPlay, &session);
}

}  // namespace
