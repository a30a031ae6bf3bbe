// The control operations as the chat core relies on them, on the real widgets.
#include <QLineEdit>
#include <QListWidget>
#include <array>
#include <cstring>

#include "gui_fixture.h"

namespace guitest {
namespace {

using Strings = std::vector<std::string>;

// Gives each test its own freshly created dialog, so lists, lines and selections never carry over
// from one test to the next. The tests drive the controls by window messages and read back either
// through messages or straight from the Qt widget.
class GuiControls : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        // A fatal failure here keeps the test body from running, so no test works on a dialog that
        // was not created.
        ASSERT_NE(CreateDialog(), nullptr);
    }
    // Drops the result of LB_ADDSTRING; the tests check placement by reading the list back.
    void Add(int id, const char* text) { SendText(id, LB_ADDSTRING, text); }
};

TEST_F(GuiControls, SortedListsPutEntriesAtTheirPlaceWithoutRegardToCase) {
    // "Admin" goes in before "admin" to show the order of equals. A bytewise sort would differ: it
    // puts "Bob" ahead of "admin" and "alice".
    for (const char* name : {"newbie", "Admin", "zed", "Bob", "admin", "alice"}) {
        Add(kUsersList, name);
    }
    // Equal entries keep the order they came in.
    EXPECT_EQ(ListEntries(kUsersList),
              (Strings{"Admin", "admin", "alice", "Bob", "newbie", "zed"}));
}

TEST_F(GuiControls, TheChatLogAppendsAndDropsItsOldestLine) {
    for (const char* line : {"c: 1", "a: 2", "b: 3"}) {
        Add(kChatLog, line);
    }
    EXPECT_EQ(ListEntries(kChatLog), (Strings{"c: 1", "a: 2", "b: 3"}));
    // The result is the number of entries left, here 3 - 1 = 2, not the index removed.
    EXPECT_EQ(Send(kChatLog, LB_DELETESTRING, 0), 2);
    EXPECT_EQ(ListEntries(kChatLog), (Strings{"a: 2", "b: 3"}));
    EXPECT_EQ(Send(kChatLog, LB_DELETESTRING, 5), LB_ERR);
    EXPECT_EQ(Send(kChatLog, LB_GETCOUNT), 2);
}

TEST_F(GuiControls, ListEntriesReturnTheirBytesWithATerminatorAndNoMoreThan259) {
    const std::string longName(300, 'x');
    Add(kChatLog, longName.c_str());
    Add(kChatLog, "\xff\xfe raw");  // not UTF-8: the entry still gives back its bytes
    // 258 + 2 = 260 bytes. Cutting at 259 would split the two-byte character, so the whole
    // character goes and 258 bytes remain.
    Add(kChatLog, (std::string(258, 'y') + "\xc3\xa9").c_str());  // no half character
    std::array<char, 260> buffer;
    buffer.fill('#');
    EXPECT_EQ(Send(kChatLog, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(buffer.data())), 259);
    EXPECT_EQ(std::string(buffer.data()), std::string(259, 'x'));
    // The buffer still holds the 259 x's of the previous read, so the comparison passes only if a
    // terminator is written at index 258.
    EXPECT_EQ(Send(kChatLog, LB_GETTEXT, 2, reinterpret_cast<LPARAM>(buffer.data())), 258);
    EXPECT_EQ(std::string(buffer.data()), std::string(258, 'y'));
    EXPECT_EQ(Send(kChatLog, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buffer.data())), 6);
    EXPECT_STREQ(buffer.data(), "\xff\xfe raw");
}

TEST_F(GuiControls, GetTextOnAnIndexThatNamesNoEntryDeliversNothing) {
    Add(kChannelList, "Parlix");
    // With one entry, 1 is the first index past the end. The cast turns -1 into the largest
    // WPARAM, which must not be taken for a valid entry.
    for (WPARAM index : {WPARAM{1}, WPARAM{99}, static_cast<WPARAM>(-1)}) {
        std::array<char, 260> buffer;
        buffer.fill('#');
        EXPECT_EQ(Send(kChannelList, LB_GETTEXT, index, reinterpret_cast<LPARAM>(buffer.data())),
                  LB_ERR);
        // Not even an empty string is written, so a caller must look at the result before it uses
        // the buffer.
        EXPECT_EQ(buffer[0], '#');
    }
}

TEST_F(GuiControls, SelectionIsReadSetAndRefusedForABadIndex) {
    for (const char* name : {"b", "a", "c"}) {
        Add(kChannelList, name);
    }
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), LB_ERR);
    EXPECT_EQ(Send(kChannelList, LB_SETCURSEL, 2), 2);
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), 2);
    EXPECT_EQ(Send(kChannelList, LB_SETCURSEL, 3), LB_ERR);
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), 2);
    // Index -1 clears the selection yet also returns LB_ERR. The result alone therefore does not
    // tell it from the refused index 3, which left entry 2 selected.
    EXPECT_EQ(Send(kChannelList, LB_SETCURSEL, static_cast<WPARAM>(-1)), LB_ERR);
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), LB_ERR);
    // Selects an entry again so that the reset has a selection to drop.
    Send(kChannelList, LB_SETCURSEL, 0);
    Send(kChannelList, LB_RESETCONTENT);
    EXPECT_EQ(Send(kChannelList, LB_GETCOUNT), 0);
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), LB_ERR);
}

TEST_F(GuiControls, SetCurSelScrollsTheEntryIntoView) {
    ShowWindow(dialog_, SW_SHOWNORMAL);
    for (int i = 0; i < 60; ++i) {
        // Counting from 100 keeps every number at three digits, so the sorted order equals the
        // order of adding and item 59 is "user159".
        Add(kUsersList, ("user" + std::to_string(100 + i)).c_str());
    }
    Pump();
    auto* list = static_cast<QListWidget*>(Widget(kUsersList));
    const QRect before = list->visualItemRect(list->item(59));
    // If the list were tall enough to show the last entry already, the final check would prove
    // nothing about scrolling.
    ASSERT_FALSE(list->viewport()->rect().contains(before));
    Send(kUsersList, LB_SETCURSEL, 59);
    Pump();
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(59))));
}

TEST_F(GuiControls, GetLineHonoursTheCapacityWordAndWritesNoTerminator) {
    SendText(kMessageLine, WM_SETTEXT, "h\xc3\xa9llo");  // "héllo": 6 bytes
    struct Case {
        WORD capacity;
        LRESULT count;
        const char* expected;
    };
    // With capacity 2, "h" takes one byte and the next character needs two, 3 in all, so only one
    // byte is delivered.
    for (const Case& c : {Case{259, 6, "h\xc3\xa9llo"}, Case{6, 6, "h\xc3\xa9llo"},
                          Case{2, 1, "h"} /* never half a character */, Case{0, 0, ""}}) {
        std::array<char, 260> buffer;
        buffer.fill('#');
        // EM_GETLINE takes its capacity from the first WORD of the buffer that receives the text,
        // so it must be written anew before each call.
        std::memcpy(buffer.data(), &c.capacity, sizeof c.capacity);
        EXPECT_EQ(Send(kMessageLine, EM_GETLINE, 0, reinterpret_cast<LPARAM>(buffer.data())),
                  c.count)
            << c.capacity;
        const std::size_t length = std::strlen(c.expected);
        EXPECT_EQ(std::string(buffer.data(), length), c.expected);
        // Below a count of 2, the byte after the text still belongs to the capacity word and is
        // not the filler, so it says nothing about a terminator.
        if (c.count >= 2) {
            EXPECT_EQ(buffer[static_cast<std::size_t>(c.count)], '#');
        }
    }
    SendText(kMessageLine, WM_SETTEXT, "");
    EXPECT_EQ(LineText(kMessageLine), "");
}

TEST_F(GuiControls, SelectAllThenClearEmptiesAndReplaceSelInserts) {
    SendText(kNameLine, EM_REPLACESEL, "Admin");
    EXPECT_EQ(LineText(kNameLine), "Admin");
    // Start 0 with end -1 selects the whole text, which WM_CLEAR then deletes.
    Send(kNameLine, EM_SETSEL, 0, -1);
    Send(kNameLine, WM_CLEAR);
    EXPECT_EQ(LineText(kNameLine), "");
    SendText(kNameLine, EM_REPLACESEL, "Enter Message Here!");
    SendText(kNameLine, EM_REPLACESEL, "?");  // at the cursor, behind the text
    EXPECT_EQ(LineText(kNameLine), "Enter Message Here!?");
    // The end is exclusive: 0 to 5 covers "Enter", and the shorter "Type" takes its place while
    // the rest moves up.
    Send(kNameLine, EM_SETSEL, 0, 5);
    SendText(kNameLine, EM_REPLACESEL, "Type");
    EXPECT_EQ(LineText(kNameLine), "Type Message Here!?");
    // Without a selection WM_CLEAR removes nothing.
    Send(kNameLine, EM_SETSEL, static_cast<WPARAM>(-1), 0);
    Send(kNameLine, WM_CLEAR);
    EXPECT_EQ(LineText(kNameLine), "Type Message Here!?");
}

TEST_F(GuiControls, SetTextShowsExactlyTheTextGiven) {
    SendText(kTotalUsersField, WM_SETTEXT, "12");
    EXPECT_EQ(static_cast<QLineEdit*>(Widget(kTotalUsersField))->text(), "12");
    // Text that looks like markup or a mnemonic must come back byte for byte, not be interpreted.
    SendText(kTotalUsersField, WM_SETTEXT, "<b>1</b> & 2");
    EXPECT_EQ(LineText(kTotalUsersField), "<b>1</b> & 2");
    // The limit holds what the user enters, not what the program sets.
    Send(kMessageLine, EM_LIMITTEXT, 3);
    SendText(kMessageLine, WM_SETTEXT, "longer than three");
    EXPECT_EQ(LineText(kMessageLine), "longer than three");
}

TEST_F(GuiControls, CheckBoxesReportAndTakeTheirState) {
    EXPECT_EQ(Send(kShowAllUsersBox, BM_GETCHECK), BST_UNCHECKED);
    Send(kShowAllUsersBox, BM_SETCHECK, BST_CHECKED);
    // Asks only for a nonzero state, not for a particular value.
    EXPECT_NE(Send(kShowAllUsersBox, BM_GETCHECK), 0);
    Send(kShowAllUsersBox, BM_SETCHECK, BST_UNCHECKED);
    EXPECT_EQ(Send(kShowAllUsersBox, BM_GETCHECK), BST_UNCHECKED);
    // Setting the state is not a click.
    EXPECT_TRUE(TakeQueued().empty());
    EXPECT_EQ(Send(kSendButton, BM_GETCHECK), BST_UNCHECKED);
}

TEST_F(GuiControls, TheNullHandleMakesEveryControlOperationANoOp) {
    Add(kUsersList, "Admin");
    SendText(kMessageLine, WM_SETTEXT, "kept");
    std::array<char, 260> buffer;
    buffer.fill('#');
    const WORD capacity = 259;
    // Offers EM_GETLINE a real capacity, so that if it did reach a line, it would have room to
    // write and the buffer would show it.
    std::memcpy(buffer.data(), &capacity, sizeof capacity);
    const auto text = reinterpret_cast<LPARAM>(buffer.data());
    struct Operation {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    for (const Operation& op :
         {Operation{LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("x")},
          Operation{LB_DELETESTRING, 0, 0}, Operation{LB_RESETCONTENT, 0, 0},
          Operation{LB_GETCURSEL, 0, 0}, Operation{LB_GETTEXT, 0, text},
          Operation{LB_SETCURSEL, 0, 0}, Operation{LB_GETCOUNT, 0, 0},
          Operation{EM_GETLINE, 0, text}, Operation{EM_SETSEL, 0, -1}, Operation{WM_CLEAR, 0, 0},
          Operation{EM_REPLACESEL, 0, text}, Operation{EM_LIMITTEXT, 240, 0},
          Operation{WM_SETTEXT, 0, text}, Operation{BM_GETCHECK, 0, 0},
          Operation{BM_SETCHECK, 1, 0}, Operation{WM_INITDIALOG, 0, 0}}) {
        // The result is 0 even for the list queries that report LB_ERR on a real list, so
        // LB_GETCURSEL on a null handle reads like index 0.
        EXPECT_EQ(SendMessageA(nullptr, op.message, op.wParam, op.lParam), 0) << op.message;
        EXPECT_EQ(SendDlgItemMessageA(nullptr, kUsersList, op.message, op.wParam, op.lParam), 0);
    }
    EXPECT_EQ(GetDlgItem(nullptr, kUsersList), nullptr);
    EXPECT_EQ(GetDlgItem(dialog_, 4242), nullptr);
    // An id that names no control acts like the null handle: 0, not LB_ERR.
    EXPECT_EQ(SendDlgItemMessageA(dialog_, 4242, LB_GETCOUNT, 0, 0), 0);
    // Index 2 is the first byte behind the capacity word, so it is the first that still holds the
    // filler.
    EXPECT_EQ(buffer[2], '#');
    EXPECT_EQ(ListEntries(kUsersList), Strings{"Admin"});
    EXPECT_EQ(LineText(kMessageLine), "kept");
    EXPECT_TRUE(received.empty() || received.back().message == WM_INITDIALOG);
    EXPECT_TRUE(TakeQueued().empty());
}

}  // namespace
}  // namespace guitest
