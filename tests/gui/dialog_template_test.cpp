// The dialog as its template gives it: size in dialog units of the dialog font, caption, frame,
// the controls' kinds and styles, tab order and accessible names.
#include <cmath>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "gui_fixture.h"
#include "tests/gui/test_access.h"

namespace guitest {
namespace {

class GuiTemplate : public DialogTest {};

// What the platform's dialog manager would make of a length in dialog units, for the font the
// window shows.
struct Units {
    int x, y;
    // Averages the width of the 52 upper and lower case letters, which is how dialog base units
    // are taken for a proportional font.
    explicit Units(const QFont& font) {
        const QFontMetrics metrics(font);
        const double average =
            metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") /
            52.0;
        x = static_cast<int>(std::lround(average));
        y = metrics.height();
    }
    // A horizontal unit is a quarter of the average character width and a vertical one an eighth
    // of the height; adding half the divisor first rounds to the nearest pixel. With x = 6, 7
    // units are 42 / 4 = 10.5 and come out as (42 + 2) / 4 = 11.
    int Px(int units) const { return (units * x + 2) / 4; }
    int Py(int units) const { return (units * y + 4) / 8; }
};

// A wrong name and a null module each fail with a null handle, and the empty record shows that the
// procedure was not called on the way.
TEST_F(GuiTemplate, UnknownTemplatesAndModulesGiveNoWindow) {
    EXPECT_EQ(CreateDialogParamA(&kTestModule, "OTHER", nullptr, &RecordingProcedure, 0), nullptr);
    EXPECT_EQ(CreateDialogParamA(nullptr, kTemplateName, nullptr, &RecordingProcedure, 0), nullptr);
    EXPECT_TRUE(received.empty());
}

TEST_F(GuiTemplate, CreationInitialisesBeforeReturningAndLeavesTheWindowHidden) {
    HWND seenByProcedure = nullptr;
    // Captures a local by reference and runs for both messages this test causes; TearDown drops it
    // before resetting the GUI, so it cannot run once the local is gone.
    onMessage = [&](const ReceivedMessage& m) {
        seenByProcedure = m.window;
        // The controls exist already: the procedure may fill them through the handle it is given.
        SendDlgItemMessageA(m.window, kMessageLine, EM_REPLACESEL, 0,
                            reinterpret_cast<LPARAM>("Enter Message Here!"));
    };
    // The 77 is the creation parameter, which must come back unchanged as the lParam of
    // WM_INITDIALOG.
    dialog_ = CreateDialogParamA(&kTestModule, kTemplateName, nullptr, &RecordingProcedure, 77);
    ASSERT_NE(dialog_, nullptr);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, WM_INITDIALOG);
    EXPECT_EQ(received[0].wParam, 0u);
    EXPECT_EQ(received[0].lParam, 77);
    EXPECT_EQ(seenByProcedure, dialog_);
    EXPECT_EQ(LineText(kMessageLine), "Enter Message Here!");
    QWidget* window = gui::test::WidgetOf(dialog_);
    EXPECT_FALSE(window->isVisible());
    // ShowWindow reports whether the window was visible before the call, hence FALSE the first
    // time and non-zero the second.
    EXPECT_EQ(ShowWindow(dialog_, SW_SHOWNORMAL), FALSE);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(ShowWindow(dialog_, SW_SHOWNORMAL), FALSE);
    // A dialog handle delivers SendMessageA to its procedure, synchronously.
    EXPECT_EQ(SendMessageA(dialog_, WM_INITDIALOG, 0, 0), 0);
    // The second record is the direct SendMessageA; neither ShowWindow call adds one.
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(GuiTemplate, TheWindowHasTheTemplatesCaptionFontAndFixedSize) {
    CreateShownDialog();
    QWidget* window = gui::test::WidgetOf(dialog_);
    EXPECT_EQ(window->windowTitle(), "Parlix!");
    // Linux has no "MS Sans Serif": the window shows DejaVu Sans at 8 points.
    EXPECT_EQ(QFontInfo(window->font()).family(), "DejaVu Sans");
    EXPECT_EQ(window->font().pointSize(), 8);
    // Expected pixels are computed from the font in use, so they follow its metrics. The lower
    // bounds keep degenerate metrics from making the size comparison meaningless.
    const Units units(window->font());
    EXPECT_GT(units.x, 5);
    EXPECT_GT(units.y, 10);
    EXPECT_EQ(window->size(), QSize(units.Px(350), units.Py(287)));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Window));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window->parentWidget(), nullptr);
}

TEST_F(GuiTemplate, ControlsStandWhereTheTemplatePutsThem) {
    CreateShownDialog();
    const Units units(gui::test::WidgetOf(dialog_)->font());
    struct Case {
        int id;
        int x, y, width, height;
    };
    // Position and size are each converted and rounded on their own, so a right edge may differ
    // from its converted sum. With x = 6 the chat log starts at 11 and is 380 wide, ending at 391,
    // while 7 + 253 = 260 units would give 390.
    for (const Case& c :
         {Case{kUsersList, 263, 7, 80, 122}, Case{kChatLog, 7, 37, 253, 224},
          Case{kMessageLine, 7, 267, 204, 13}, Case{kSendButton, 211, 266, 50, 14},
          Case{kShowAllUsersBox, 199, 24, 63, 10}, Case{kTotalUsersField, 219, 8, 40, 14}}) {
        EXPECT_EQ(Widget(c.id)->geometry(),
                  QRect(units.Px(c.x), units.Py(c.y), units.Px(c.width), units.Py(c.height)))
            << c.id;
        EXPECT_TRUE(Widget(c.id)->isVisible()) << c.id;
    }
}

TEST_F(GuiTemplate, ControlsAreOfTheKindsAndStylesTheTemplateGives) {
    CreateShownDialog();
    auto* users = qobject_cast<QListWidget*>(Widget(kUsersList));
    auto* log = qobject_cast<QListWidget*>(Widget(kChatLog));
    ASSERT_NE(users, nullptr);
    ASSERT_NE(log, nullptr);
    // Only the users list has WS_VSCROLL in the template; the log lacks it and must not show a bar
    // even when its lines overflow.
    EXPECT_EQ(users->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    ASSERT_NE(qobject_cast<QLineEdit*>(Widget(kTotalUsersField)), nullptr);
    EXPECT_TRUE(qobject_cast<QLineEdit*>(Widget(kTotalUsersField))->isReadOnly());
    EXPECT_FALSE(qobject_cast<QLineEdit*>(Widget(kMessageLine))->isReadOnly());
    auto* send = qobject_cast<QPushButton*>(Widget(kSendButton));
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->text(), "Send");
    // Qt turns autoDefault on for buttons inside a QDialog, which would let Enter press them;
    // BS_PUSHBUTTON asks for no default button, so both flags must be off.
    EXPECT_FALSE(send->autoDefault());
    EXPECT_FALSE(send->isDefault());
    ASSERT_NE(qobject_cast<QCheckBox*>(Widget(kShowAllUsersBox)), nullptr);
    // The label has no id, but it is there.
    const auto labels = gui::test::WidgetOf(dialog_)->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Total Users Online");
}

TEST_F(GuiTemplate, TheChatLogShowsItsNewest27LinesWithoutAScrollBar) {
    CreateShownDialog();
    // Rows stay as high as the characters whatever the style would add around them.
    Widget(kChatLog)->setStyleSheet("QListView::item { padding: 4px; }");
    // The log is 224 units high, and 224 / 8 = 28 character heights: 27 rows fit only if nothing
    // is added to them, with one height left over for the frame.
    for (int i = 0; i < 27; ++i) {
        SendDlgItemMessageA(dialog_, kChatLog, LB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(("Admin: line " + std::to_string(i)).c_str()));
    }
    Pump();
    auto* log = static_cast<QListWidget*>(Widget(kChatLog));
    EXPECT_FALSE(log->verticalScrollBar()->isVisible());
    EXPECT_TRUE(log->viewport()->rect().contains(log->visualItemRect(log->item(26))));
}

TEST_F(GuiTemplate, TabMovesThroughTheControlsInTemplateOrder) {
    CreateShownDialog();
    QWidget* window = gui::test::WidgetOf(dialog_);
    // QApplication::focusWidget reports a widget only while its window is active, so activation
    // comes before the focus is set and read.
    QApplication::setActiveWindow(window);
    Widget(kUsersList)->setFocus(Qt::OtherFocusReason);
    Pump();
    std::vector<QWidget*> visited{QApplication::focusWidget()};
    // There are nine tab stops, so the ninth press must wrap round to the users list, giving ten
    // entries with the first one repeated. The label has no WS_TABSTOP and is skipped.
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget());
    }
    const std::vector<QWidget*> expected{Widget(kUsersList),        Widget(kChannelList),
                                         Widget(kChatLog),          Widget(kMessageLine),
                                         Widget(kSendButton),       Widget(kNameLine),
                                         Widget(kChangeNameButton), Widget(kShowAllUsersBox),
                                         Widget(kTotalUsersField),  Widget(kUsersList)};
    EXPECT_EQ(visited, expected);
}

TEST_F(GuiTemplate, EveryControlHasAnAccessibleName) {
    CreateShownDialog();
    // A widget without an accessible interface yields an empty name, so it fails the comparison
    // instead of dereferencing null.
    auto nameOf = [](QWidget* widget) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(nameOf(gui::test::WidgetOf(dialog_)), "Parlix!");
    EXPECT_EQ(nameOf(Widget(kUsersList)), "Users");
    EXPECT_EQ(nameOf(Widget(kChatLog)), "Chat log");
    EXPECT_EQ(nameOf(Widget(kMessageLine)), "Message");
    EXPECT_EQ(nameOf(Widget(kSendButton)), "Send");
    EXPECT_EQ(nameOf(Widget(kShowAllUsersBox)), "Show All Users");
    EXPECT_EQ(nameOf(Widget(kTotalUsersField)), "Total users online");
    QAccessibleInterface* window =
        QAccessible::queryAccessibleInterface(gui::test::WidgetOf(dialog_));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Dialog) << "announced as a dialog, not a container";
}

}  // namespace
}  // namespace guitest
