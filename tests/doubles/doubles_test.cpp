// The doubles themselves: what other tests rely on them to do like the real layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/doubles/recording_window.h"
#include "tests/doubles/scripted_session.h"

namespace {

using doubles::Op;

// The record is fetched in two calls, as DirectPlay callers do: the first passes no buffer and
// only learns the size, the second passes a block of that size. What comes back must be
// self-contained, so the chat structure, the DPCHAT it points to and the text are each checked to
// lie inside the caller's block.
TEST(ScriptedSession, ReceiveLaysTheRecordOutWithPointersIntoTheCallersBuffer) {
    doubles::ScriptedSession session;
    session.PushChat(7, 0, 9, "hello");
    // Both ids start at 1 so that the later DPID_SYSMSG check on the sender proves Receive wrote
    // it.
    DPID from = 1, to = 1;
    DWORD size = 0;
    EXPECT_EQ(session.Receive(&from, &to, DPRECEIVE_ALL, nullptr, &size), DPERR_BUFFERTOOSMALL);
    ASSERT_GT(size, sizeof(DPMSG_CHAT));
    EXPECT_EQ(session.QueuedMessages(), 1u);  // kept

    // Whole 64-bit words give the block an alignment fit for structures that hold pointers. The
    // size is rounded up, so 45 bytes would need 6 words and 48 bytes would be offered; Receive
    // must then set the count back to the 45 really used.
    std::vector<std::uint64_t> block((size + 7) / 8);
    DWORD offered = static_cast<DWORD>(block.size() * 8);
    ASSERT_EQ(session.Receive(&from, &to, DPRECEIVE_ALL, block.data(), &offered), DP_OK);
    EXPECT_EQ(offered, size);
    EXPECT_EQ(from, DPID_SYSMSG);
    DPMSG_CHAT chat;
    std::memcpy(&chat, block.data(), sizeof(chat));
    EXPECT_EQ(chat.dwType, DPSYS_CHAT);
    EXPECT_EQ(chat.idFromPlayer, 7u);
    EXPECT_EQ(chat.idToGroup, 9u);
    const auto* begin = reinterpret_cast<const char*>(block.data());
    const char* chatAt = reinterpret_cast<const char*>(chat.lpChat);
    // These bounds are ASSERTs because the copy below reads through the pointer, and a stray one
    // must stop the test first.
    ASSERT_GE(chatAt, begin);
    ASSERT_LT(chatAt, begin + size);
    DPCHAT inner;
    std::memcpy(&inner, chatAt, sizeof(inner));
    ASSERT_GE(inner.lpszMessageA, begin);
    ASSERT_LT(inner.lpszMessageA, begin + size);
    EXPECT_STREQ(inner.lpszMessageA, "hello");
    EXPECT_EQ(session.QueuedMessages(), 0u);
}

// An injected failure must leave no trace in the name table or in the caller's id, yet the failed
// call still appears in the call log with its result.
TEST(ScriptedSession, OperationsChangeTheNameTableAndFailWhenTold) {
    doubles::ScriptedSession session;
    DPID group = 0;
    char name[] = "Lounge";
    DPNAME record{kDpNameSize, 0, name, name};
    ASSERT_EQ(session.CreateGroup(&group, &record, nullptr, 0, 0), DP_OK);
    EXPECT_NE(group, 0u);
    session.FailNext(Op::CreateGroup, DPERR_CANTCREATEGROUP);
    DPID second = 0;
    EXPECT_EQ(session.CreateGroup(&second, &record, nullptr, 0, 0), DPERR_CANTCREATEGROUP);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(session.Groups().size(), 1u);
    const auto calls = session.CallsOf(Op::CreateGroup);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].shortName, "Lounge");
    // The log holds the caller's own pointer beside the text, so a test can tell which buffer was
    // passed as well as what it said.
    EXPECT_EQ(calls[0].shortNamePointer, name);
    EXPECT_EQ(calls[1].result, DPERR_CANTCREATEGROUP);
}

// FailNext covers one call only: the first creation fails and leaves the pointer null, the second
// succeeds with the same arguments.
TEST(ScriptedSession, CoCreateInstanceHandsOutNumberedHandles) {
    doubles::ScriptedSession session;
    session.FailNext(Op::CoCreateInstance, E_FAIL);
    void* object = nullptr;
    EXPECT_LT(CoCreateInstance(CLSID_DirectPlay, nullptr, doubles::kAllClassContexts,
                               IID_IDirectPlay4A, &object),
              0);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_DirectPlay, nullptr, doubles::kAllClassContexts,
                               IID_IDirectPlay4A, &object),
              S_OK);
    auto* first = static_cast<IDirectPlay4A*>(object);
    first->Release();
    // This call after Release is deliberate: the double has to log it and flag it with
    // afterRelease.
    first->GetMessageCount(1, nullptr);
    const auto calls = session.Calls();
    // The four entries are the failed creation, the good one, Release and GetMessageCount, so
    // index 1 is the creation that worked.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].instance, 1);
    EXPECT_EQ(calls[1].size, doubles::kAllClassContexts);
    EXPECT_TRUE(calls[1].rightClass);
    EXPECT_EQ(calls[2].op, Op::Release);
    EXPECT_TRUE(calls[3].afterRelease);
}

// A bare dialog has no template, so its controls come into being when first addressed. List 1000
// sorts without regard to case, while list 1030 keeps the order of insertion.
TEST(RecordingWindow, ControlsBehaveAsTheCoreExpects) {
    doubles::RecordingWindow windows;
    HWND dialog = windows.CreateBareDialog();
    for (const char* name : {"carol", "Bob", "alice"}) {
        SendDlgItemMessageA(dialog, 1000, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
        SendDlgItemMessageA(dialog, 1030, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    }
    EXPECT_EQ(windows.Items(dialog, 1000), (std::vector<std::string>{"alice", "Bob", "carol"}));
    EXPECT_EQ(windows.Items(dialog, 1030), (std::vector<std::string>{"carol", "Bob", "alice"}));
    char text[260] = {};
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1000, LB_GETTEXT, 5, reinterpret_cast<LPARAM>(text)),
              LB_ERR);

    windows.Type(dialog, 1025, "hello world");
    // EM_GETLINE reads its capacity from the first WORD of the buffer it then fills. With a
    // capacity of 5, "hello world" is cut to "hello" and no terminator is written, hence the
    // explicit length in the check.
    char line[16] = {};
    const WORD capacity = 5;
    std::memcpy(line, &capacity, sizeof(capacity));
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1025, EM_GETLINE, 0, reinterpret_cast<LPARAM>(line)), 5);
    EXPECT_EQ(std::string(line, 5), "hello");
    // The range 0 to -1 selects the whole text. Type leaves the caret at the end, so without this
    // step WM_CLEAR would remove nothing and "hint" would be appended.
    SendDlgItemMessageA(dialog, 1025, EM_SETSEL, 0, -1);
    SendDlgItemMessageA(dialog, 1025, WM_CLEAR, 0, 0);
    SendDlgItemMessageA(dialog, 1025, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("hint"));
    EXPECT_EQ(windows.Text(dialog, 1025), "hint");

    EXPECT_EQ(SendDlgItemMessageA(nullptr, 1000, LB_GETCOUNT, 0, 0), 0);  // null window: no-op
    EXPECT_EQ(GetDlgItem(nullptr, 1000), nullptr);
}

// Item data stays with its entry as a sorted list takes more entries, and goes with it.
TEST(RecordingWindow, ItemDataFollowsItsEntry) {
    doubles::RecordingWindow windows;
    HWND dialog = windows.CreateBareDialog();
    auto send = [&](UINT message, WPARAM wParam, LPARAM lParam = 0) {
        return SendDlgItemMessageA(dialog, 1000, message, wParam, lParam);
    };
    send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("zed"));
    EXPECT_EQ(send(LB_SETITEMDATA, 0, kHostPlayerEntry), 0);
    // "Admin" sorts ahead of "zed" and takes index 0, pushing "zed" and its data to index 1.
    EXPECT_EQ(send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Admin")), 0);
    EXPECT_EQ(send(LB_GETITEMDATA, 0), kPlainEntry);
    EXPECT_EQ(send(LB_GETITEMDATA, 1), kHostPlayerEntry);
    EXPECT_EQ(send(LB_SETITEMDATA, 2, kNoticeEntry), LB_ERR);
    EXPECT_EQ(send(LB_GETITEMDATA, 2), LB_ERR);
    send(LB_DELETESTRING, 0);
    EXPECT_EQ(send(LB_GETITEMDATA, 0), kHostPlayerEntry);
    // Adding the same text after a reset must start with plain data again, not with what the
    // earlier "zed" carried.
    send(LB_RESETCONTENT, 0);
    send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("zed"));
    EXPECT_EQ(send(LB_GETITEMDATA, 0), kPlainEntry);
}

// Counts WM_INITDIALOG and returns the running total, so a call with message 0 reads the count
// without changing it. The total lasts for the whole process, which is why its user compares
// against an earlier reading.
INT_PTR RecordInit(HWND, UINT message, WPARAM, LPARAM) {
    static int inits = 0;
    if (message == WM_INITDIALOG) {
        ++inits;
    }
    return inits;
}

TEST(RecordingWindow, DialogFromTemplateIsInitialisedBeforeItsCreationReturns) {
    doubles::RecordingWindow windows;
    // The recorded window keeps a pointer to its template, so the tables are static and outlive
    // it.
    static const ControlTemplate controls[] = {
        {1000, ControlKind::ListBox, WS_CHILD | LBS_SORT, nullptr, 0, 0, 1, 1, "users", 0},
        {1006, ControlKind::Button, WS_CHILD | BS_AUTOCHECKBOX, "Show All Users", 0, 0, 1, 1,
         nullptr, 0}};
    static const DialogTemplate dialogs[] = {
        {"PARLIX", WS_POPUP, "Parlix!", "MS Sans Serif", 8, 0, 0, 10, 10, controls}};
    static const ProgramModule module{"test", dialogs};
    const INT_PTR before = RecordInit(nullptr, 0, 0, 0);
    HWND dialog = CreateDialogParamA(&module, "PARLIX", nullptr, RecordInit, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(RecordInit(nullptr, 0, 0, 0), before + 1);
    EXPECT_EQ(GetDlgItem(dialog, 1030), nullptr);  // not in the template
    windows.Click(dialog, 1006);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1006, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(CreateDialogParamA(&module, "OTHER", nullptr, RecordInit, 0), nullptr);
}

}  // namespace
