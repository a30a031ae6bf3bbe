// A dialog built from a template shaped like the programs' main window, with a dialog procedure
// that records what reaches it, and helpers to pump Qt and answer message boxes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "core/window.h"

class QWidget;
class QMessageBox;

namespace guitest {

// Control ids of the test template.
inline constexpr int kUsersList = 1000;
inline constexpr int kChannelList = 1001;
inline constexpr int kChatLog = 1030;
inline constexpr int kMessageLine = 1025;
inline constexpr int kSendButton = 1031;
inline constexpr int kNameLine = 1002;
inline constexpr int kChangeNameButton = 1003;
inline constexpr int kShowAllUsersBox = 1006;
inline constexpr int kTotalUsersField = 1011;

extern const ProgramModule kTestModule;
inline constexpr const char* kTemplateName = "PARLIX";

struct ReceivedMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class DialogTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the dialog (hidden), with the recording procedure.
    HWND CreateDialog();
    HWND CreateShownDialog();

    HWND Item(int id) const { return GetDlgItem(dialog_, id); }
    QWidget* Widget(int id) const;
    LRESULT Send(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return SendDlgItemMessageA(dialog_, id, message, wParam, lParam);
    }
    LRESULT SendText(int id, UINT message, const char* text, WPARAM wParam = 0) const {
        return Send(id, message, wParam, reinterpret_cast<LPARAM>(text));
    }
    // The edit line's text through EM_GETLINE with a full field.
    std::string LineText(int id) const;
    std::vector<std::string> ListEntries(int id) const;

    // Takes every waiting message without dispatching it.
    std::vector<MSG> TakeQueued();

    HWND dialog_ = nullptr;
    // What the dialog procedure received, in order.
    static std::vector<ReceivedMessage> received;
    // Runs inside the dialog procedure for every message, when set.
    static std::function<void(const ReceivedMessage&)> onMessage;
    static INT_PTR RecordingProcedure(HWND, UINT, WPARAM, LPARAM);
};

// Lets Qt process what is pending, without waiting.
void Pump();

// Calls inspect with the next application-modal message box once it is open, then presses its OK
// button. Call before the code that opens the box.
void AnswerNextMessageBox(std::function<void(QMessageBox&)> inspect);

}  // namespace guitest
