// Message boxes: modal for the whole program, with the caption, text and icon asked for, one OK
// button, and the owner given.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "gui_fixture.h"
#include "tests/gui/test_access.h"

namespace guitest {
namespace {

class GuiMessageBox : public DialogTest {};

struct Seen {
    QString title, text, objectName, accessibleName;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton*>::size_type buttons = 0;
    QString buttonText;
    Qt::WindowModality modality = Qt::NonModal;
    QWidget* owner = nullptr;
    bool mainWindowBlocked = false;
};

Seen ShowAndAnswer(HWND owner, const char* text, const char* caption, UINT type,
                   QWidget* mainWindow) {
    Seen seen;
    AnswerNextMessageBox([&](QMessageBox& box) {
        seen.title = box.windowTitle();
        seen.text = box.text();
        seen.objectName = box.objectName();
        seen.accessibleName = box.accessibleName();
        seen.icon = box.icon();
        seen.buttons = box.buttons().size();
        seen.buttonText = box.buttons().value(0) != nullptr ? box.buttons()[0]->text() : QString();
        seen.modality = box.windowModality();
        seen.owner = box.parentWidget();
        // A click on the main window does not get through to it while the box is open. The
        // window system hands the activation to the box in events of its own, which a busy
        // machine may deliver after the box is already visible.
        if (mainWindow != nullptr) {
            seen.mainWindowBlocked =
                QApplication::activeModalWidget() == &box &&
                QTest::qWaitFor([&] { return !mainWindow->isActiveWindow(); }, 2000);
        }
    });
    EXPECT_EQ(MessageBoxA(owner, text, caption, type), IDOK);
    return seen;
}

TEST_F(GuiMessageBox, BoxesShowCaptionTextAndIconWithOneOkButton) {
    struct Case {
        UINT type;
        QMessageBox::Icon icon;
    };
    for (const Case& c :
         {Case{MB_OK, QMessageBox::NoIcon}, Case{MB_ICONERROR, QMessageBox::Critical},
          Case{MB_ICONWARNING, QMessageBox::Warning}}) {
        const Seen seen =
            ShowAndAnswer(nullptr, "Welcome to Parlix verison 1.0", "Welcome!", c.type, nullptr);
        EXPECT_EQ(seen.title, "Welcome!");
        EXPECT_EQ(seen.text, "Welcome to Parlix verison 1.0");
        EXPECT_EQ(seen.icon, c.icon) << c.type;
        EXPECT_EQ(seen.buttons, 1);
        EXPECT_EQ(seen.modality, Qt::ApplicationModal);
        EXPECT_EQ(seen.owner, nullptr);
        EXPECT_FALSE(seen.objectName.isEmpty());
        EXPECT_EQ(seen.accessibleName, "Welcome!");
    }
}

TEST_F(GuiMessageBox, ABoxOfTheMainWindowIsOwnedByItAndBlocksIt) {
    CreateShownDialog();
    QWidget* window = gui::test::WidgetOf(dialog_);
    // Commands give boxes through the handle of a control's dialog or of the dialog itself.
    const Seen seen =
        ShowAndAnswer(dialog_, "You must enter a name!", "Error", MB_ICONERROR, window);
    EXPECT_EQ(seen.owner, window);
    EXPECT_TRUE(seen.mainWindowBlocked);
    EXPECT_EQ(ShowAndAnswer(Item(kSendButton), "x", "y", MB_OK, window).owner, window);
}

TEST_F(GuiMessageBox, TextIsShownAsItStands) {
    const Seen seen = ShowAndAnswer(nullptr, "<b>1 & 2</b>", "Error!", MB_ICONWARNING, nullptr);
    EXPECT_EQ(seen.text, "<b>1 & 2</b>");
}

TEST_F(GuiMessageBox, InputOfTheMainWindowDoesNotGetThroughWhileABoxIsOpen) {
    CreateShownDialog();
    QWidget* window = gui::test::WidgetOf(dialog_);
    QWidget* send = Widget(kSendButton);
    // Through the window system, as a person's click comes.
    auto click = [&] {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          send->mapTo(window, send->rect().center()));
    };
    click();
    EXPECT_EQ(TakeQueued().size(), 1u);
    AnswerNextMessageBox([&](QMessageBox&) { click(); });
    MessageBoxA(dialog_, "Could not create group!", "Error!", MB_ICONERROR);
    EXPECT_TRUE(TakeQueued().empty());
}

}  // namespace
}  // namespace guitest
