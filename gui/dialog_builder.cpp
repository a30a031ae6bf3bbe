#include "gui/dialog_builder.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "gui/list_box.h"
#include "gui/list_entry_delegate.h"
#include "gui/utf8_limit.h"
#include "gui/window_message_queue.h"

namespace gui {

namespace {

constexpr WORD kButtonClicked = 0;  // the notification code in the high word of a command

// The product is formed in 64 bits so that it cannot overflow an int. Division truncates towards
// zero, so half the denominator is first added away from zero: 7 * 6 / 4 gives (42 + 2) / 4 = 11,
// and -7 gives -11. The denominator must be positive.
int MulDivRounded(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// The dialog's top-level window. A close request (the title bar's close box, or the window
// manager's WM_DELETE_WINDOW) never closes it: it becomes a posted WM_CLOSE for the dialog
// procedure, and a disabled window ignores it.
class DialogWidget : public QWidget {
  public:
    DialogWidget(HWND dialog, QWidget* owner, Qt::WindowFlags flags)
        : QWidget(owner, flags), dialog_(dialog) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        // An accepted close event would make Qt hide the window before the program has decided
        // anything.
        event->ignore();
        if (dialog_->enabled) {
            PostWindowMessage(dialog_, WM_CLOSE, 0, 0);
        }
    }

  private:
    HWND dialog_;
};

// Screen readers announce the main window as the dialog it is, not as a plain container.
QAccessibleInterface* DialogAccessibility(const QString& /*className*/, QObject* object) {
    // The cast is needed because the class has no Q_OBJECT macro: the class name Qt passes in is
    // that of a plain QWidget.
    if (auto* widget = dynamic_cast<DialogWidget*>(object)) {
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    }
    // Null lets Qt go on to its own accessibility support for the object.
    return nullptr;
}

// The id goes into the low word and the notification into the high word: id 1001 with notification
// 2 gives 0x000203E9. Narrowing the id to a WORD first keeps a negative one from spilling its sign
// bits into the notification.
void PostCommand(HWND dialog, int commandId, HWND source, WORD notification = kButtonClicked) {
    PostWindowMessage(dialog, WM_COMMAND,
                      static_cast<WPARAM>(static_cast<WORD>(commandId)) |
                          (static_cast<WPARAM>(notification) << 16),
                      reinterpret_cast<LPARAM>(source));
}

QWidget* MakeListBox(const ControlTemplate& control, QWidget* parent, HWND self) {
    auto* list = new ListBox(parent);
    if ((control.style & LBS_NOTIFY) != 0) {
        list->onActivate = [self] {
            if (self->dialog->enabled) {
                PostCommand(self->dialog, self->controlId, self, LBN_DBLCLK);
            }
        };
    }
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setUniformItemSizes(true);
    list->setTextElideMode(Qt::ElideNone);
    list->setItemDelegate(new ListEntryDelegate(list));
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy((control.style & WS_VSCROLL) != 0 ? Qt::ScrollBarAsNeeded
                                                                       : Qt::ScrollBarAlwaysOff);
    if ((control.style & WS_BORDER) == 0) {
        list->setFrameShape(QFrame::NoFrame);
    }
    return list;
}

QWidget* MakeEdit(const ControlTemplate& control, QWidget* parent, HWND dialog) {
    auto* edit = new QLineEdit(parent);
    edit->setFrame((control.style & WS_BORDER) != 0);
    edit->setReadOnly((control.style & ES_READONLY) != 0);
    // Every edit line needs a validator of exactly this type: the edit operations cast it back
    // without a check.
    edit->setValidator(new Utf8LimitValidator(edit));
    if (control.text != nullptr) {
        edit->setText(QString::fromUtf8(control.text));
    }
    if (control.enterCommandId != 0) {
        const int commandId = control.enterCommandId;
        // The command's control is looked up when Enter is pressed, because it may stand later in
        // the template and not exist yet. If the dialog has no such control, the command is still
        // posted, with a null source.
        QObject::connect(edit, &QLineEdit::returnPressed, edit, [dialog, commandId] {
            if (dialog->enabled) {
                PostCommand(dialog, commandId, GetDlgItem(dialog, commandId));
            }
        });
    }
    return edit;
}

QWidget* MakeButton(const ControlTemplate& control, QWidget* parent, HWND self) {
    const QString text = control.text != nullptr ? QString::fromUtf8(control.text) : QString();
    QAbstractButton* button = nullptr;
    // The low four bits of the style hold the button type and the rest are flags, so they are
    // masked before comparing. Any type other than the automatic check box becomes a push button.
    if ((control.style & 0x0F) == BS_AUTOCHECKBOX) {
        // QCheckBox toggles itself before clicked() is emitted: the command sees the new state.
        button = new QCheckBox(text, parent);
    } else {
        auto* push = new QPushButton(text, parent);
        // No button is pressed by Enter from elsewhere in the window.
        push->setAutoDefault(false);
        push->setDefault(false);
        button = push;
    }
    // Connected to clicked() and not toggled(), since setChecked() emits only the latter: a state
    // set by the program posts no command.
    QObject::connect(button, &QAbstractButton::clicked, button, [self] {
        if (self->dialog->enabled) {
            PostCommand(self->dialog, self->controlId, self);
        }
    });
    return button;
}

QWidget* MakeStatic(const ControlTemplate& control, QWidget* parent) {
    auto* label = new QLabel(parent);
    // By default Qt guesses the format, and a text that looks like markup would be rendered as
    // such.
    label->setTextFormat(Qt::PlainText);
    if (control.text != nullptr) {
        label->setText(QString::fromUtf8(control.text));
    }
    return label;
}

// The record's dialog must already be set, since MakeEdit receives it by value.
QWidget* MakeControl(const ControlTemplate& control, QWidget* parent, HWND self) {
    switch (control.kind) {
        case ControlKind::ListBox:
            return MakeListBox(control, parent, self);
        case ControlKind::Edit:
            return MakeEdit(control, parent, self->dialog);
        case ControlKind::Button:
            return MakeButton(control, parent, self);
        case ControlKind::Static:
            break;
    }
    return MakeStatic(control, parent);
}

// A non-empty template text wins over the separate accessible name; with neither, the name is
// empty.
QString AccessibleNameOf(const ControlTemplate& control) {
    if (control.text != nullptr && control.text[0] != '\0') {
        return QString::fromUtf8(control.text);
    }
    return control.accessibleName != nullptr ? QString::fromUtf8(control.accessibleName)
                                             : QString();
}

}  // namespace

// A width of 338 gives 338 / 26 = 13 and (13 + 1) / 2 = 7, the average of 6.5 rounded up.
DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabetWidth =
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The platform rounds the average over the 52 letters this way.
    return DialogBaseUnits{(alphabetWidth / 26 + 1) / 2, metrics.height()};
}

int DialogUnitsToPixelsX(int units, const DialogBaseUnits& base) {
    return MulDivRounded(units, base.horizontal, 4);
}

// With a character height of 13, 14 units are (182 + 4) / 8 = 23 pixels.
int DialogUnitsToPixelsY(int units, const DialogBaseUnits& base) {
    return MulDivRounded(units, base.vertical, 8);
}

// The returned record owns the window and the control records. Its address is already held by the
// widgets, so the pointer may be moved but the record itself must stay the same object.
std::unique_ptr<HWND__> BuildDialog(const DialogTemplate& dialogTemplate, QWidget* owner) {
    // A static's initializer runs once, so later dialogs do not install the factory again.
    static const bool accessibilityInstalled = [] {
        QAccessible::installFactory(DialogAccessibility);
        return true;
    }();
    (void)accessibilityInstalled;
    auto dialog = std::make_unique<HWND__>();
    HWND self = dialog.get();
    self->dialog = self;
    self->style = dialogTemplate.style;

    // A fixed frame with caption, close box and minimize box, and no maximize box.
    const Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                  Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
    auto widget = std::make_unique<DialogWidget>(self, owner, flags);
    widget->setObjectName(QString::fromUtf8(dialogTemplate.name));
    const QString caption =
        dialogTemplate.caption != nullptr ? QString::fromUtf8(dialogTemplate.caption) : QString();
    widget->setWindowTitle(caption);
    widget->setAccessibleName(caption);
    if (dialogTemplate.fontName != nullptr) {
        widget->setFont(
            QFont(QString::fromUtf8(dialogTemplate.fontName), dialogTemplate.fontPointSize));
    }
    // Measured only after the template's font is set; the controls inherit that font as children,
    // so layout and text agree.
    const DialogBaseUnits base = BaseUnitsOf(widget->font());
    auto toRect = [&base](int x, int y, int width, int height) {
        return QRect(DialogUnitsToPixelsX(x, base), DialogUnitsToPixelsY(y, base),
                     DialogUnitsToPixelsX(width, base), DialogUnitsToPixelsY(height, base));
    };
    // The template's size is the size of the window's inside; the frame comes on top.
    const QRect frame =
        toRect(dialogTemplate.x, dialogTemplate.y, dialogTemplate.width, dialogTemplate.height);
    widget->setFixedSize(frame.size());
    widget->move(frame.topLeft());

    QWidget* previousInTabOrder = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        // The record is created before its widget because the handlers capture its address; moving
        // the unique_ptr into the list later does not change that address.
        auto record = std::make_unique<HWND__>();
        record->dialog = self;
        record->controlId = control.id;
        record->kind = control.kind;
        record->style = control.style;
        QWidget* controlWidget = MakeControl(control, widget.get(), record.get());
        record->widget = controlWidget;
        controlWidget->setObjectName(QStringLiteral("control-%1").arg(control.id));
        controlWidget->setAccessibleName(AccessibleNameOf(control));
        controlWidget->setGeometry(toRect(control.x, control.y, control.width, control.height));
        // A control made visible here appears together with the dialog, while one hidden
        // explicitly stays hidden when the dialog is shown.
        controlWidget->setVisible((control.style & WS_VISIBLE) != 0);
        if ((control.style & WS_TABSTOP) != 0 && control.kind != ControlKind::Static) {
            controlWidget->setFocusPolicy(Qt::StrongFocus);
            if (previousInTabOrder != nullptr) {
                // Qt takes the tab order in pairs, so each tab stop is linked to the one before
                // it.
                QWidget::setTabOrder(previousInTabOrder, controlWidget);
            }
            previousInTabOrder = controlWidget;
        } else {
            controlWidget->setFocusPolicy(control.kind == ControlKind::Static ? Qt::NoFocus
                                                                              : Qt::ClickFocus);
        }
        // GetDlgItem returns the first match, so for a repeated id the earlier template entry is
        // found.
        self->controls.push_back(std::move(record));
    }

    // The raw pointer is taken before the move, which leaves the local one null.
    self->widget = widget.get();
    self->topLevel = std::move(widget);
    self->topLevel->setVisible((dialogTemplate.style & WS_VISIBLE) != 0);
    return dialog;
}

}  // namespace gui
