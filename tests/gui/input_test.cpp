// Input on the real widgets becomes posted messages: commands, close requests, and the limit on
// what the user may type or paste.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "gui_fixture.h"
#include "tests/gui/test_access.h"

namespace guitest {
namespace {

class GuiInput : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_NE(CreateShownDialog(), nullptr);
        QApplication::setActiveWindow(gui::test::WidgetOf(dialog_));
        received.clear();
    }
    QLineEdit* Line(int id) const { return static_cast<QLineEdit*>(Widget(id)); }

    // Dispatches everything that waits and returns it.
    std::vector<MSG> DispatchQueued() {
        std::vector<MSG> messages = TakeQueued();
        for (const MSG& m : messages) {
            DispatchMessageA(&m);
        }
        return messages;
    }
};

MATCHER_P2(IsMessage, window, message, "") {
    return arg.hwnd == window && arg.message == message;
}
MATCHER_P2(IsCommand, window, id, "") {
    return arg.hwnd == window && arg.message == WM_COMMAND && LOWORD(arg.wParam) == id;
}

TEST_F(GuiInput, AClickedButtonPostsItsCommand) {
    QTest::mouseClick(Widget(kSendButton), Qt::LeftButton);
    const auto messages = TakeQueued();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], IsCommand(dialog_, kSendButton));
    EXPECT_EQ(messages[0].lParam, reinterpret_cast<LPARAM>(Item(kSendButton)));
    // Nothing reaches the procedure before the loop dispatches it.
    EXPECT_TRUE(received.empty());
}

TEST_F(GuiInput, ACheckBoxHasToggledWhenItsCommandArrives) {
    std::vector<LRESULT> stateSeen;
    onMessage = [&](const ReceivedMessage& m) {
        if (m.message == WM_COMMAND && LOWORD(m.wParam) == kShowAllUsersBox) {
            stateSeen.push_back(SendDlgItemMessageA(m.window, kShowAllUsersBox, BM_GETCHECK, 0, 0));
        }
    };
    QTest::mouseClick(Widget(kShowAllUsersBox), Qt::LeftButton);
    DispatchQueued();
    Widget(kShowAllUsersBox)->setFocus();
    QTest::keyClick(Widget(kShowAllUsersBox), Qt::Key_Space);
    DispatchQueued();
    EXPECT_EQ(stateSeen, (std::vector<LRESULT>{BST_CHECKED, BST_UNCHECKED}));
}

TEST_F(GuiInput, EnterInAnEditLineOrAListPostsItsCommandAndNothingElseReactsToEnterOrEscape) {
    QTest::keyClick(Widget(kMessageLine), Qt::Key_Return);
    QTest::keyClick(Widget(kNameLine), Qt::Key_Enter);
    // The read-only field names no command; a focused button is no default button.
    QTest::keyClick(Widget(kTotalUsersField), Qt::Key_Return);
    QTest::keyClick(Widget(kChangeNameButton), Qt::Key_Return);
    QTest::keyClick(Widget(kMessageLine), Qt::Key_Escape);
    QTest::keyClick(gui::test::WidgetOf(dialog_), Qt::Key_Escape);
    // In a list Enter picks the entry, as a double-click does.
    SendDlgItemMessageA(dialog_, kChannelList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Lounge"));
    QTest::keyClick(Widget(kChannelList), Qt::Key_Return);
    QTest::mouseDClick(static_cast<QListWidget*>(Widget(kChannelList))->viewport(), Qt::LeftButton,
                       {}, QPoint(5, 5));
    const auto messages = TakeQueued();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_THAT(messages[0], IsCommand(dialog_, kSendButton));
    EXPECT_EQ(HIWORD(messages[0].wParam), 0);
    EXPECT_THAT(messages[1], IsCommand(dialog_, kChangeNameButton));
    for (const MSG& picked : {messages[2], messages[3]}) {
        EXPECT_THAT(picked, IsCommand(dialog_, kChannelList));
        EXPECT_EQ(HIWORD(picked.wParam), LBN_DBLCLK);
        EXPECT_EQ(picked.lParam, reinterpret_cast<LPARAM>(Item(kChannelList)));
    }
    EXPECT_TRUE(gui::test::WidgetOf(dialog_)->isVisible());
}

TEST_F(GuiInput, ACloseRequestPostsWmCloseAndTheWindowStays) {
    QWidget* window = gui::test::WidgetOf(dialog_);
    ASSERT_NE(window->windowHandle(), nullptr);
    // The window system's close request, as the title bar's close box or WM_DELETE_WINDOW gives.
    window->windowHandle()->close();
    Pump();
    EXPECT_TRUE(window->isVisible());
    const auto messages = DispatchQueued();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], IsMessage(dialog_, WM_CLOSE));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, WM_CLOSE);
}

TEST_F(GuiInput, ADisabledWindowTakesNoInputNotEvenWhatWasQueuedBefore) {
    QTest::mouseClick(Widget(kSendButton), Qt::LeftButton);
    gui::test::WidgetOf(dialog_)->windowHandle()->close();
    Pump();
    EXPECT_EQ(EnableWindow(dialog_, FALSE), FALSE);
    EXPECT_FALSE(Widget(kSendButton)->isEnabled());
    EXPECT_FALSE(Widget(kMessageLine)->isEnabled());
    QTest::mouseClick(Widget(kSendButton), Qt::LeftButton);
    QTest::keyClick(Widget(kMessageLine), Qt::Key_Return);
    gui::test::WidgetOf(dialog_)->windowHandle()->close();
    Pump();
    EXPECT_EQ(DispatchQueued().size(), 2u);  // the two from before, dropped by the dispatcher
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(gui::test::WidgetOf(dialog_)->isVisible());
    EXPECT_NE(EnableWindow(dialog_, FALSE), FALSE);  // it was disabled already
}

class GuiEditLimit : public GuiInput {
  protected:
    void SetUp() override {
        GuiInput::SetUp();
        Send(kMessageLine, EM_LIMITTEXT, 240);
        Line(kMessageLine)->setFocus();
    }
    // One key press per character, as a keyboard (or an input method) delivers them.
    void Type(const QString& text) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const qsizetype units = text[i].isHighSurrogate() ? 2 : 1;
            const QString character = text.mid(i, units);
            i += units - 1;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
            QApplication::sendEvent(Line(kMessageLine), &press);
            QApplication::sendEvent(Line(kMessageLine), &release);
        }
    }
    void Paste(const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        QTest::keySequence(Line(kMessageLine), QKeySequence::Paste);
    }
    qsizetype Bytes() const { return Line(kMessageLine)->text().toUtf8().size(); }
};

TEST_F(GuiEditLimit, TypingStopsAt240Bytes) {
    Type(QString(250, 'a'));
    EXPECT_EQ(Bytes(), 240);
    EXPECT_EQ(LineText(kMessageLine), std::string(240, 'a'));
}

TEST_F(GuiEditLimit, TypingNeverSplitsACharacter) {
    Type(QString(239, 'a'));
    Type(QString::fromUtf8("\xc3\xa9"));  // é needs two bytes: only one is left
    EXPECT_EQ(Bytes(), 239);
    Type("b");
    EXPECT_EQ(Bytes(), 240);
}

TEST_F(GuiEditLimit, PastedTextIsCutAtACharacterBoundaryWhereItWasInserted) {
    Type(QString(230, 'a') + "zz");
    Line(kMessageLine)->setCursorPosition(230);
    // Six "é" (12 bytes) fit in the 8 bytes left as four.
    Paste(QString::fromUtf8("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
    EXPECT_EQ(Line(kMessageLine)->text(), QString(230, 'a') + QString(4, QChar(0xE9)) + "zz");
    EXPECT_EQ(Line(kMessageLine)->cursorPosition(), 234);
    EXPECT_EQ(Bytes(), 240);
    // Full: a further paste changes nothing; a paste over a selection takes its room.
    Paste("more");
    EXPECT_EQ(Bytes(), 240);
    Line(kMessageLine)->setSelection(0, 10);
    Paste(QString(20, 'x'));
    EXPECT_EQ(Line(kMessageLine)->text().left(11), QString(10, 'x') + 'a');
    EXPECT_EQ(Bytes(), 240);
}

TEST_F(GuiEditLimit, FourByteCharactersAreKeptWhole) {
    Type(QString(237, 'a'));
    Paste(QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80"));  // two emoji, 4 bytes each
    EXPECT_EQ(Bytes(), 237);
    Line(kMessageLine)->setSelection(236, 1);
    Paste(QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80"));
    EXPECT_EQ(Bytes(), 240);
    EXPECT_EQ(Line(kMessageLine)->text().right(2), QString::fromUtf8("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace guitest
