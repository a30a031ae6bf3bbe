// Lists as the keyboard and screen readers meet them: nothing is selected until someone selects,
// the first key that moves selects, and only the list with focus has a focused entry.
#include <QAccessible>
#include <QApplication>
#include <QListWidget>
#include <QTest>

#include "gui_fixture.h"
#include "tests/gui/test_access.h"

namespace guitest {
namespace {

class GuiLists : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_NE(CreateShownDialog(), nullptr);
        QApplication::setActiveWindow(gui::test::WidgetOf(dialog_));
        for (int id : {kUsersList, kChannelList, kChatLog}) {
            for (const char* entry : {"Ann", "Bob", "Cy"}) {
                SendText(id, LB_ADDSTRING, entry);
            }
        }
    }
    QListWidget* List(int id) const { return static_cast<QListWidget*>(Widget(id)); }
    void TabInto(int id) {
        Widget(id)->setFocus(Qt::TabFocusReason);
        Pump();
        ASSERT_TRUE(Widget(id)->hasFocus());
    }
    // The rows that screen readers are told are focused, over the three lists.
    std::vector<std::pair<int, int>> FocusedRows() const {
        std::vector<std::pair<int, int>> rows;
        for (int id : {kUsersList, kChannelList, kChatLog}) {
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(List(id));
            for (int i = 0; i < list->childCount(); ++i) {
                if (list->child(i)->state().focused) {
                    rows.emplace_back(id, i);
                }
            }
        }
        return rows;
    }
};

struct KeyCase {
    const char* name;
    LRESULT selectedBefore;  // LB_ERR: none
    Qt::Key key;
    LRESULT selectedAfter;
};

TEST_F(GuiLists, TabbingInSelectsNothingAndTheFirstKeyThatMovesSelects) {
    const KeyCase cases[] = {
        {"Down with nothing selected", LB_ERR, Qt::Key_Down, 0},
        {"Up with nothing selected", LB_ERR, Qt::Key_Up, 0},
        {"Home with nothing selected", LB_ERR, Qt::Key_Home, 0},
        {"End with nothing selected", LB_ERR, Qt::Key_End, 2},
        {"Down from a selection", 1, Qt::Key_Down, 2},
        {"Up from a selection", 1, Qt::Key_Up, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Widget(kMessageLine)->setFocus(Qt::TabFocusReason);
        Send(kChannelList, LB_SETCURSEL, static_cast<WPARAM>(c.selectedBefore));
        TabInto(kChannelList);
        EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), c.selectedBefore);
        QTest::keyClick(List(kChannelList), c.key);
        EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), c.selectedAfter);
        EXPECT_EQ(List(kChannelList)->selectedItems().size(), 1);
    }
}

TEST_F(GuiLists, OnlyTheListWithFocusHasAFocusedEntry) {
    Send(kUsersList, LB_SETCURSEL, 2);
    Send(kChannelList, LB_SETCURSEL, 1);
    TabInto(kMessageLine);
    EXPECT_TRUE(FocusedRows().empty());
    TabInto(kChatLog);
    EXPECT_EQ(FocusedRows(), (std::vector<std::pair<int, int>>{{kChatLog, 0}}));
    TabInto(kUsersList);
    EXPECT_EQ(FocusedRows(), (std::vector<std::pair<int, int>>{{kUsersList, 2}}));
    TabInto(kChannelList);
    EXPECT_EQ(FocusedRows(), (std::vector<std::pair<int, int>>{{kChannelList, 1}}));
    TabInto(kMessageLine);
    EXPECT_TRUE(FocusedRows().empty());
    // Selections survive the focus going round.
    EXPECT_EQ(Send(kUsersList, LB_GETCURSEL), 2);
    EXPECT_EQ(Send(kChannelList, LB_GETCURSEL), 1);
    EXPECT_EQ(Send(kChatLog, LB_GETCURSEL), LB_ERR);
}

TEST_F(GuiLists, DroppingTheOldestLineSelectsNothingInItsPlace) {
    // With and without focus, from a log that had the keyboard on its first line.
    TabInto(kChatLog);
    for (bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "focused" : "not focused");
        if (!focused) {
            TabInto(kMessageLine);
        }
        Send(kChatLog, LB_DELETESTRING, 0);
        SendText(kChatLog, LB_ADDSTRING, "new line");
        EXPECT_EQ(Send(kChatLog, LB_GETCURSEL), LB_ERR);
        EXPECT_TRUE(List(kChatLog)->selectedItems().isEmpty());
    }
    // A line the user selected stays selected while older ones go.
    TabInto(kChatLog);
    QTest::keyClick(List(kChatLog), Qt::Key_End);
    const std::string chosen = ListEntries(kChatLog).back();
    Send(kChatLog, LB_DELETESTRING, 0);
    SendText(kChatLog, LB_ADDSTRING, "another line");
    const LRESULT selected = Send(kChatLog, LB_GETCURSEL);
    ASSERT_GE(selected, 0);
    EXPECT_EQ(ListEntries(kChatLog)[static_cast<std::size_t>(selected)], chosen);
}

TEST_F(GuiLists, NextDialogControlNamesWhereTheKeyboardStarts) {
    gui::test::Reset();
    Pump();
    // Asked before the window shows, as a dialog procedure does while the window is created.
    ASSERT_NE(CreateDialog(), nullptr);
    received.clear();
    SendMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(kMessageLine)), TRUE);
    ShowWindow(dialog_, SW_SHOWNORMAL);
    QApplication::setActiveWindow(gui::test::WidgetOf(dialog_));
    Pump();
    EXPECT_EQ(QApplication::focusWidget(), Widget(kMessageLine));
    // The form without a control is not followed; the procedure does not see the message.
    SendMessageA(dialog_, WM_NEXTDLGCTL, 0, FALSE);
    Pump();
    EXPECT_EQ(QApplication::focusWidget(), Widget(kMessageLine));
    EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace guitest
