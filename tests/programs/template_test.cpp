// The two templates "PARLIX": the controls in tab order, the keyboard commands of the edit lines,
// and a name for a screen reader on every control that has no text of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/client_program.h"
#include "host/host_program.h"

namespace {

struct TemplateCase {
    const char* program;
    const ProgramModule* module;
    int width, height;
    std::vector<int> order;
    std::map<int, int> enterCommands;
};

void PrintTo(const TemplateCase& c, std::ostream* out) {
    *out << c.program;
}

class TemplateTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateTest, ControlsKeyboardCommandsAndAccessibleNames) {
    const TemplateCase& c = GetParam();
    ASSERT_EQ(c.module->dialogs.size(), 1u);
    const DialogTemplate& dialog = c.module->dialogs[0];
    EXPECT_STREQ(dialog.name, "PARLIX");
    EXPECT_STREQ(dialog.caption, "Parlix!");
    EXPECT_STREQ(dialog.fontName, "MS Sans Serif");
    EXPECT_EQ(dialog.fontPointSize, 8);
    EXPECT_EQ(dialog.width, c.width);
    EXPECT_EQ(dialog.height, c.height);
    EXPECT_EQ(dialog.style & WS_VISIBLE, 0u) << "hidden until start-up shows it";
    EXPECT_NE(dialog.style & WS_MINIMIZEBOX, 0u);
    EXPECT_NE(dialog.style & WS_SYSMENU, 0u);

    std::vector<int> order;
    for (const ControlTemplate& control : dialog.controls) {
        SCOPED_TRACE(control.id);
        order.push_back(control.id);
        const auto enter = c.enterCommands.find(control.id);
        EXPECT_EQ(control.enterCommandId, enter == c.enterCommands.end() ? 0 : enter->second);
        if (control.kind == ControlKind::ListBox || control.kind == ControlKind::Edit) {
            ASSERT_NE(control.accessibleName, nullptr);
            EXPECT_GT(std::string(control.accessibleName).size(), 0u);
        } else {
            EXPECT_NE(control.text, nullptr);
        }
        if (control.kind == ControlKind::Button) {
            // Plain push buttons and self-toggling check boxes: no default button for Enter.
            const std::uint32_t type = control.style & 0xF;
            EXPECT_TRUE(type == BS_PUSHBUTTON || type == BS_AUTOCHECKBOX);
        }
        EXPECT_EQ((control.style & WS_TABSTOP) != 0, control.kind != ControlKind::Static);
    }
    EXPECT_EQ(order, c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TemplateTest,
    ::testing::Values(TemplateCase{"host",
                                   &host::kModule,
                                   350,
                                   287,
                                   {1000, 1001, 1030, 1025, 1031, 1002, 1003, 1004, 1006, 1007,
                                    1008, 1009, 1010, -1, 1011},
                                   {{1025, 1031}, {1002, 1003}, {1010, 1009}}},
                      TemplateCase{"client",
                                   &client::kModule,
                                   349,
                                   273,
                                   {1000, 1001, 1030, 1025, 1031, 1002, 1003, 1004, 1006},
                                   {{1025, 1031}, {1002, 1003}}}),
    [](const auto& info) { return std::string(info.param.program); });

}  // namespace
