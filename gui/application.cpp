#include "gui/application.h"

#include <QApplication>
#include <QFont>

#include "gui/window_registry.h"

namespace gui {

namespace {
// The dialogs ask for the platform's dialog font, which Linux lacks; every machine that runs the
// programs has DejaVu Sans (the install scripts see to it), so the windows lay out alike
// everywhere.
constexpr const char* kDialogFontFamily = "MS Sans Serif";
constexpr const char* kFallbackFamily = "DejaVu Sans";
constexpr int kDialogFontPoints = 8;
}  // namespace

Application::Application(int& argc, char** argv) {
    QFont::insertSubstitution(kDialogFontFamily, kFallbackFamily);
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName("Parlix");
    QApplication::setFont(QFont(kDialogFontFamily, kDialogFontPoints));
    // The programs end through their own queue's quit request, never because a window closed.
    QApplication::setQuitOnLastWindowClosed(false);
}

Application::~Application() {
    DestroyAllWindows();
    app_.reset();
}

}  // namespace gui
