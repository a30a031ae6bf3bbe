// The two templates "PARLIX": the command Enter runs in each edit line, a window hidden until
// start-up shows it, Tab reaching every control but the label, and a name for a screen reader on
// every control without text of its own. What the window makes of a template's order, size,
// caption and font is tests/gui/dialog_template_test.cpp's.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/client_program.h"
#include "core/main_window.h"
#include "host/host_program.h"

namespace {

struct TemplateCase {
    const char* program;
    const ProgramModule* module;
    std::map<int, int> enterCommands;  // edit line -> the button whose command Enter runs
};

void PrintTo(const TemplateCase& c, std::ostream* out) {
    *out << c.program;
}

class TemplateTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateTest, KeyboardCommandsTabStopsAndAccessibleNames) {
    const TemplateCase& c = GetParam();
    ASSERT_EQ(c.module->dialogs.size(), 1u);
    const DialogTemplate& dialog = c.module->dialogs[0];
    EXPECT_EQ(dialog.style & WS_VISIBLE, 0u) << "hidden until start-up shows it";
    EXPECT_NE(dialog.style & WS_MINIMIZEBOX, 0u);
    EXPECT_NE(dialog.style & WS_SYSMENU, 0u);

    for (const ControlTemplate& control : dialog.controls) {
        SCOPED_TRACE(control.id);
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
}

INSTANTIATE_TEST_SUITE_P(Programs, TemplateTest,
                         ::testing::Values(TemplateCase{"host",
                                                        &host::kModule,
                                                        {{kMessageLine, kSendButton},
                                                         {kNameLine, kChangeNameButton},
                                                         {kChannelNameLine, kAddChannelButton}}},
                                           TemplateCase{"client",
                                                        &client::kModule,
                                                        {{kMessageLine, kSendButton},
                                                         {kNameLine, kChangeNameButton}}}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
