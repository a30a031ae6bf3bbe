// Window class registration. No window is made from a registered class (the main window is a
// dialog), so a class is a name that can be registered once.
#include <qnamespace.h>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "core/window.h"

struct HCURSOR__ {
    Qt::CursorShape shape;
};

namespace {

// Class names are compared without regard to case, as on the platform.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
    }
};

std::set<std::string, CaseInsensitiveLess>& RegisteredClasses() {
    static std::set<std::string, CaseInsensitiveLess> classes;
    return classes;
}

// Registered classes get atoms from the range the platform uses for strings.
ATOM nextAtom = 0xC000;

HCURSOR__ arrowCursor{Qt::ArrowCursor};

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr ||
        lpWndClass->lpszClassName[0] == '\0' || nextAtom == 0xFFFF) {
        return 0;
    }
    if (!RegisteredClasses().insert(lpWndClass->lpszClassName).second) {
        return 0;
    }
    return nextAtom++;
}

// The programs carry no icons.
HICON LoadIconA(HINSTANCE, const char*) {
    return nullptr;
}

HCURSOR LoadCursorA(HINSTANCE hInstance, const char* lpCursorName) {
    if (hInstance == nullptr && lpCursorName == IDC_ARROW) {
        return &arrowCursor;
    }
    return nullptr;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}
