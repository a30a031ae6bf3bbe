// The chat model: the Roster, the ChannelTable, the enumeration callbacks, the chat log's 27-line
// rule, the composed lines and the length limit of every text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/core/core_fixture.h"

namespace {

using ModelTest = CoreTest;

// Builds the name records that the roster, channel and callback tests below hand to the model.
// Both name pointers borrow text, so the caller's string must outlive the record's use; the
// const_cast merely fits the field type.
DPNAME NameRecord(const char* text) {
    return DPNAME{kDpNameSize, 0, const_cast<char*>(text), const_cast<char*>(text)};
}

// True when text is well-formed UTF-8 (no character cut short).
bool IsWholeUtf8(std::string_view text) {
    // The index moves one whole character at a time, so it rests on a lead byte at the top of the
    // loop.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the character's length: 'n' is 1, 0xC3 is 2, 0xE2 is 3 and 0xF0 is
        // 4.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // Has to come before the inner loop, which reads text[i + k] unchecked. For "\xE2\x82" the
        // length is 3 but 2 bytes remain, so the text was cut inside a character.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Bytes after the lead must have the form 10xxxxxx; a plain letter or a new lead here
            // means that the previous character is incomplete.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Removes from the middle, the tail and the head in turn, since each place relinks differently.
// The list holds its nodes through owning pointers, so carol and dave are not touched after their
// removal.
TEST_F(ModelTest, RosterKeepsOrderAndLinksBothWays) {
    MakeLocalPlayer(1, "Admin");
    EXPECT_EQ(FindPlayerNode(2), nullptr);
    // One record saying "Bob" serves three nodes. Carol's name below therefore shows that a node's
    // text comes from the third argument, not from the record.
    const DPNAME record = NameRecord("Bob");
    PlayerNode* bob = AppendPlayerNode(2, record, "Bob");
    PlayerNode* carol = AppendPlayerNode(3, record, "Carol");
    PlayerNode* dave = AppendPlayerNode(4, record, "Dave");
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{1, 2, 3, 4}));
    EXPECT_EQ(bob->prev, localPlayer.get());
    EXPECT_EQ(carol->prev, bob);
    EXPECT_EQ(dave->next, nullptr);
    EXPECT_EQ(FindPlayerNode(3), carol);
    EXPECT_EQ(FieldText(carol->name), "Carol");

    RemovePlayerNode(carol);  // a middle node
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{1, 2, 4}));
    EXPECT_EQ(dave->prev, bob);
    RemovePlayerNode(dave);  // the tail
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{1, 2}));
    EXPECT_EQ(bob->next, nullptr);
    RemovePlayerNode(localPlayer.get());  // the head stays
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{1, 2}));

    FreeRoster();
    EXPECT_EQ(localPlayer, nullptr);
    EXPECT_EQ(FindPlayerNode(1), nullptr);
}

// Changing the source after the append exposes a shallow copy: a record still pointing at
// transient would read "Xob". The stored pointer has to lead to the node's own name field.
TEST_F(ModelTest, CopiedNameRecordNeverPointsAtTheBufferItCameFrom) {
    MakeLocalPlayer(1, "Admin");
    char transient[] = "Bob";
    PlayerNode* bob = AppendPlayerNode(2, NameRecord(transient), transient);
    transient[0] = 'X';
    EXPECT_EQ(bob->dpName.dwSize, kDpNameSize);
    EXPECT_EQ(bob->dpName.lpszShortNameA, bob->name.data());
    EXPECT_EQ(FieldText(bob->name), "Bob");
}

// Two passes over Admin and Bob give four list rows but two nodes, because the callback looks for
// an existing id before it appends a node, not before it lists.
TEST_F(ModelTest, AddUserEntryListsEveryEntryButAddsEachIdOnce) {
    MakeLocalPlayer(admin, "Admin");
    const DPID bob = AddRemotePlayer("Bob", root);
    for (int pass = 0; pass < 2; ++pass) {
        // The callback counts up from this index, so without the reset the second pass would end
        // at 4 instead of 2.
        enumIndex = 0;  // the list is not emptied between the passes
        session.EnumGroupPlayers(root, nullptr, AddUserEntry, nullptr, 0);
    }
    EXPECT_EQ(Users(), (std::vector<std::string>{"Admin", "Admin", "Bob", "Bob"}));
    EXPECT_EQ(RosterIds(), (std::vector<DPID>{admin, bob}));
    EXPECT_EQ(enumIndex, 2);
    EXPECT_EQ(listedUserCount, 2);
}

// The count is written by the callback, and an empty group never calls it. The planted 5 survives,
// so a caller that needs zero after an empty enumeration must set it itself.
TEST_F(ModelTest, EnumerationThatListsNobodyLeavesTheCountAlone) {
    MakeLocalPlayer(admin, "Admin");
    listedUserCount = 5;
    const DPID empty = session.AddGroup("Empty");
    enumIndex = 0;
    session.EnumGroupPlayers(empty, nullptr, AddUserEntry, nullptr, 0);
    EXPECT_EQ(listedUserCount, 5);
    EXPECT_TRUE(Users().empty());
}

// Calls the callback directly, with a record whose name pointers are null. The player still gets a
// node and a row, both with empty text.
TEST_F(ModelTest, NullShortNameCountsAsEmpty) {
    MakeLocalPlayer(1, "Admin");
    const DPNAME unnamed{kDpNameSize, 0, nullptr, nullptr};
    AddUserEntry(7, DPPLAYERTYPE_PLAYER, &unnamed, 0, nullptr);
    ASSERT_NE(FindPlayerNode(7), nullptr);
    EXPECT_EQ(FieldText(FindPlayerNode(7)->name), "");
    EXPECT_EQ(Users(), (std::vector<std::string>{""}));
    EXPECT_EQ(ShortNameOf(nullptr), "");
}

// Id 10 takes slot 0 and the loop fills the rest, so the next append meets a full table. Equal
// names are accepted; the refused entry must reach neither the table nor the list box.
TEST_F(ModelTest, AppendChannelStoresListsAndRefusesWhenFull) {
    const DPNAME record = NameRecord("Lobby");
    ASSERT_TRUE(AppendChannel(10, record, "Lobby"));
    EXPECT_EQ(channelCount, 1);
    EXPECT_EQ(channelIds[0], 10u);
    EXPECT_EQ(FieldText(channelNames[0]), "Lobby");
    EXPECT_EQ(channelNameRecords[0].lpszShortNameA, channelNames[0].data());
    EXPECT_EQ(Channels(), (std::vector<std::string>{"Lobby"}));

    for (int i = 1; i < kMaxChannels; ++i) {
        ASSERT_TRUE(AppendChannel(static_cast<DPID>(10 + i), record, "Lobby"));
    }
    EXPECT_FALSE(AppendChannel(999, NameRecord("Late"), "Late"));
    EXPECT_EQ(channelCount, kMaxChannels);
    EXPECT_EQ(Channels().size(), static_cast<std::size_t>(kMaxChannels));
    EXPECT_FALSE(FindChannelById(999));
}

// The result can be empty, which keeps "not found" apart from a hit in slot 0. Test whether it
// holds a value, not whether the number is nonzero.
TEST_F(ModelTest, FindChannelByIdLooksOnlyAtEntriesInUse) {
    AppendChannel(10, NameRecord("A"), "A");
    AppendChannel(11, NameRecord("B"), "B");
    RemoveChannelAt(1);  // slot 1 keeps id 11, but is no longer in use
    EXPECT_EQ(channelIds[1], 11u);
    EXPECT_EQ(FindChannelById(10), 0);
    EXPECT_FALSE(FindChannelById(11));
}

// Ids, names and records lie in parallel arrays that have to shift in step. Removing slot 1 from
// 10, 11, 12, 13 leaves 10, 12, 13, and a record copied without re-aiming its pointer would name
// the slot it came from.
TEST_F(ModelTest, RemoveChannelAtMovesLaterEntriesDownTogether) {
    AppendChannel(10, NameRecord("A"), "A");
    AppendChannel(11, NameRecord("B"), "B");
    AppendChannel(12, NameRecord("C"), "C");
    AppendChannel(13, NameRecord("D"), "D");
    RemoveChannelAt(1);
    EXPECT_EQ(channelCount, 3);
    EXPECT_EQ(TableIds(), (std::vector<DPID>{10, 12, 13}));
    EXPECT_EQ(TableNames(), (std::vector<std::string>{"A", "C", "D"}));
    // Each record moved with its entry and designates its entry's own name.
    EXPECT_EQ(channelNameRecords[1].lpszShortNameA, channelNames[1].data());
    EXPECT_EQ(channelNameRecords[2].lpszShortNameA, channelNames[2].data());
    // The old last slot keeps what it held.
    EXPECT_EQ(channelIds[3], 13u);
    EXPECT_EQ(FieldText(channelNames[3]), "D");
    // Out of range: nothing.
    RemoveChannelAt(3);
    RemoveChannelAt(-1);
    EXPECT_EQ(channelCount, 3);
}

// With enumIndex at 0 the callback overwrites slots 0 and 1, replacing ids 77 and 78, and the
// count follows the index. Stale rows in the list box stay until someone clears it.
TEST_F(ModelTest, GroupEnumerationRewritesTheTableFromItsFirstEntry) {
    AppendChannel(77, NameRecord("Stale"), "Stale");
    AppendChannel(78, NameRecord("Stale2"), "Stale2");
    const DPID lounge = session.AddGroup("Lounge");
    enumIndex = 0;
    session.EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    EXPECT_EQ(TableIds(), (std::vector<DPID>{root, lounge}));
    EXPECT_EQ(TableNames(), (std::vector<std::string>{"Parlix", "Lounge"}));
    EXPECT_EQ(channelCount, 2);
    EXPECT_EQ(enumIndex, 2);
    // The callback adds to the list without emptying it.
    EXPECT_EQ(Channels(), (std::vector<std::string>{"Lounge", "Parlix", "Stale", "Stale2"}));
}

// With the root gone no group is left to enumerate, so the callback does not run and the old entry
// and count remain.
TEST_F(ModelTest, GroupEnumerationThatYieldsNothingLeavesTheTable) {
    AppendChannel(77, NameRecord("Kept"), "Kept");
    session.RemoveGroup(root);
    enumIndex = 0;
    session.EnumGroups(nullptr, AddChannelEntry, nullptr, 0);
    EXPECT_EQ(TableIds(), (std::vector<DPID>{77}));
}

// TRUE tells DirectPlay to go on enumerating, so a full table drops the group without ending the
// enumeration. Index and count must not pass the arrays' size.
TEST_F(ModelTest, AddChannelEntryBeyondCapacitySkipsTheGroup) {
    enumIndex = kMaxChannels;
    channelCount = kMaxChannels;
    const DPNAME record = NameRecord("Extra");
    EXPECT_EQ(AddChannelEntry(5, DPPLAYERTYPE_GROUP, &record, 0, nullptr), TRUE);
    EXPECT_EQ(enumIndex, kMaxChannels);
    EXPECT_EQ(channelCount, kMaxChannels);
    EXPECT_TRUE(Channels().empty());
}

// "zed" is added before "Bob" yet listed after it, while "zz" stays ahead of "aa" in the log.
TEST_F(ModelTest, SortedListsSortAndTheChatLogKeepsArrivalOrder) {
    MakeLocalPlayer(admin, "Admin");
    AddRemotePlayer("zed", root);
    AddRemotePlayer("Bob", root);
    ListChannelsAndRootUsers();
    EXPECT_EQ(Users(), (std::vector<std::string>{"Admin", "Bob", "zed"}));
    AppendChatLine("zz");
    AppendChatLine("aa");
    EXPECT_EQ(ChatLog(), (std::vector<std::string>{"zz", "aa"}));
}

TEST_F(ModelTest, ChatLogHoldsTheNewest27Lines) {
    for (int i = 0; i < 26; ++i) {
        AppendChatLine("line " + std::to_string(i));
    }
    ASSERT_EQ(chatLineCount, 26);
    AppendChatLine("line 26");
    EXPECT_EQ(chatLineCount, 27);
    EXPECT_EQ(ChatLog().size(), 27u);
    EXPECT_EQ(windows.Control(window, kChatLogList)->lastSetCurSel, 27u);

    // Cleared so that a selection made by the next append could be told from the earlier one.
    windows.Control(window, kChatLogList)->lastSetCurSel.reset();
    AppendChatLine("line 27");
    const auto log = ChatLog();
    ASSERT_EQ(log.size(), 27u);
    EXPECT_EQ(log.front(), "line 1");
    EXPECT_EQ(log.back(), "line 27");
    EXPECT_EQ(chatLineCount, 27);
    EXPECT_FALSE(windows.Control(window, kChatLogList)->lastSetCurSel);  // selection untouched
}

// The window itself still exists, so its message record can prove that nothing was sent while
// mainWindow was null.
TEST_F(ModelTest, WithoutMainWindowTheModelChangesButNoControlDoes) {
    mainWindow = nullptr;
    AppendChatLine("hello");
    AppendChannel(10, NameRecord("A"), "A");
    EXPECT_EQ(chatLineCount, 1);
    EXPECT_EQ(channelCount, 1);
    EXPECT_TRUE(windows.Window(window)->messages.empty());
}

struct ComposeCase {
    const char* label;
    std::string_view (*compose)(std::string_view, std::string_view);
    const char* first;
    const char* second;
    const char* expected;
};
// GoogleTest finds this overload by argument type and prints the label instead of the struct's raw
// bytes.
void PrintTo(const ComposeCase& c, std::ostream* os) {
    *os << c.label;
}

// Needs no session or window, since the composers work on the scratch text alone.
class ComposeTest : public ::testing::TestWithParam<ComposeCase> {};

// Checks the returned view and textBuffer separately: the line has to be left in the shared buffer
// as well as returned.
TEST_P(ComposeTest, BuildsTheLineInTheScratchText) {
    const ComposeCase& c = GetParam();
    EXPECT_EQ(c.compose(c.first, c.second), c.expected);
    EXPECT_EQ(FieldText(textBuffer), c.expected);
}

// The labels become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ComposeTest,
    ::testing::Values(ComposeCase{"chat", ComposeChatLine, "Admin", "hi there", "Admin: hi there"},
                      ComposeCase{"join", ComposeJoinLine, "Newbie", "Parlix",
                                  "-----Newbie has joined Parlix-----"},
                      ComposeCase{"leave", ComposeLeaveLine, "Newbie", "Parlix",
                                  "-----Newbie has left Parlix-----"},
                      ComposeCase{"rename", ComposeRenameLine, "Newbie", "Bob",
                                  "-----Newbie is now known as Bob-----"}),
    [](const auto& info) { return std::string(info.param.label); });

// The sender's name is a view into the very buffer being written. Composing has to cope with that
// overlap, or "Bob" would be overwritten while it is still being read.
TEST(ComposeLimit, LineFromAFieldOfTheScratchTextItself) {
    CopyText(textBuffer, "Bob");
    EXPECT_EQ(ComposeChatLine(FieldText(textBuffer), "x"), "Bob: x");
}

// A field holds 259 bytes of text, so the two-byte character does not fit after 258 and is dropped
// whole, along with the tail behind it.
TEST_F(ModelTest, LongTextsAreCutAtACharacterBoundaryWithinTheField) {
    MakeLocalPlayer(1, "Admin");
    // 258 ASCII bytes, then a two-byte character that would end at byte 260.
    const std::string longName = std::string(258, 'n') + "\xC3\xA9" + "tail";
    PlayerNode* node = AppendPlayerNode(2, NameRecord(longName.c_str()), longName);
    EXPECT_EQ(FieldText(node->name), std::string(258, 'n'));

    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "\xE2\x82\xAC";  // the euro sign, three bytes
    }
    // The name's 258 bytes and ": " already make 260, so the limit is met before the first euro
    // sign. Length and whole characters are what matters here, not the exact text.
    const std::string_view line = ComposeChatLine(FieldText(node->name), text);
    EXPECT_LE(line.size(), kTextFieldCapacity);
    EXPECT_TRUE(IsWholeUtf8(line));

    AppendChannel(10, NameRecord(longName.c_str()), longName);
    EXPECT_EQ(FieldText(channelNames[0]).size(), 258u);
    // ASCII has a character boundary at every byte, so this line fills the field to its last byte.
    AppendChatLine(std::string(400, 'x'));
    EXPECT_EQ(ChatLog().back().size(), kTextFieldCapacity);
}

}  // namespace
