// Start-up, the connection step both programs begin with, and the main loop.
#include "core/startup.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/application_identity.h"
#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/main_window.h"
#include "core/program_role.h"
#include "core/session_events.h"

namespace {

constexpr const char* kClassName = "PARLIX";
constexpr const char* kTemplateName = "PARLIX";
constexpr DWORD kAllClassContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

LRESULT ClassWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, msg, wParam, lParam);
}

HRESULT CreateDirectPlayObject(IDirectPlay4A** object) {
    *object = nullptr;
    const HRESULT result = CoCreateInstance(CLSID_DirectPlay, nullptr, kAllClassContexts,
                                            IID_IDirectPlay4A, reinterpret_cast<void**>(object));
    if (FAILED(result)) {
        *object = nullptr;
    }
    return result;
}

// The program ends right after a failed connection step; the object is released all the same so
// that nothing of it outlives the failure.
void ReleaseDirectPlay() {
    if (directPlay != nullptr) {
        directPlay->Release();
        directPlay = nullptr;
    }
}

}  // namespace

BOOL FindTcpIpConnection(const GUID* /*lpguidSP*/, void* lpConnection, DWORD dwConnectionSize,
                         const DPNAME* lpName, DWORD /*dwFlags*/, void* /*lpContext*/) {
    if (lpName == nullptr || lpName->lpszShortNameA == nullptr ||
        std::strcmp(lpName->lpszShortNameA, parlix::kConnectionName) != 0) {
        return TRUE;
    }
    // Test the connection on an object of its own before directPlay is bound to it.
    IDirectPlay4A* probe = nullptr;
    if (FAILED(CreateDirectPlayObject(&probe))) {
        MessageBoxA(nullptr, "InitDirectPlay Failed!!", "Error", MB_ICONERROR);
        return FALSE;
    }
    if (FAILED(probe->InitializeConnection(lpConnection, 0))) {
        probe->Release();
        return FALSE;
    }
    probe->Release();
    connectionBlock.reset(new (std::nothrow) std::byte[dwConnectionSize]);
    connectionData = connectionBlock.get();
    if (connectionData != nullptr && dwConnectionSize > 0) {
        std::memcpy(connectionData, lpConnection, dwConnectionSize);
    }
    return FALSE;
}

bool SelectTcpIpConnection() {
    CoInitialize(nullptr);
    if (FAILED(CreateDirectPlayObject(&directPlay))) {
        MessageBoxA(nullptr, "CoCreateInstance Failed!!", "Error", MB_ICONERROR);
        return false;
    }
    directPlay->EnumConnections(nullptr, FindTcpIpConnection, nullptr, 0);
    if (connectionData == nullptr) {
        ReleaseDirectPlay();
        return false;
    }
    directPlay->InitializeConnection(connectionData, 0);
    return true;
}

int RunMainLoop() {
    for (;;) {
        if (PeekMessageA(&loopMessage, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!GetMessageA(&loopMessage, nullptr, 0, 0)) {
                return static_cast<int>(loopMessage.wParam);
            }
            TranslateMessage(&loopMessage);
            DispatchMessageA(&loopMessage);
            continue;
        }
        if (SessionGone()) {
            // Only the quit request can still come; wait for it without touching the session.
            WaitForInputOrDescriptor(-1);
            continue;
        }
        // A failed count reports nothing; it must not leave an old count that keeps the loop busy.
        if (FAILED(directPlay->GetMessageCount(localPlayer->id, &pendingMessageCount))) {
            pendingMessageCount = 0;
        }
        if (pendingMessageCount > 0) {
            ProcessIncoming();
            continue;
        }
        // Nothing waits: sleep until window input arrives or the session has a message.
        WaitForInputOrDescriptor(directPlay->GetWakeupDescriptor());
    }
}

int WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, char* /*lpCmdLine*/, int nShowCmd) {
    programInstance = hInstance;

    windowClass = WNDCLASSA{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = ClassWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = DLGWINDOWEXTRA;
    windowClass.hInstance = programInstance;
    windowClass.hIcon = LoadIconA(programInstance, kClassName);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground =
        reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_BTNFACE + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kClassName;
    if (RegisterClassA(&windowClass) == 0) {
        MessageBoxA(nullptr, "RegisterClass Failed!", kClassName, MB_ICONERROR);
        return 0;
    }

    MessageBoxA(nullptr, programRole->greeting, "Welcome!", MB_OK);

    if (!programRole->initDirectPlay()) {
        return 0;
    }

    mainWindow = CreateDialogParamA(programInstance, kTemplateName, nullptr, MainDialogProc, 0);
    if (mainWindow == nullptr) {
        // Without its window the program cannot be used or closed; leave the session and end.
        MessageBoxA(nullptr, "CreateDialog Failed!!", "Error", MB_ICONERROR);
        FreeRoster();
        ReleaseDirectPlay();
        return 0;
    }
    ShowWindow(mainWindow, nShowCmd);
    SendMessageA(mainWindow, WM_INITDIALOG, 0, 0);

    return RunMainLoop();
}
