// parlix-host: the host program on the Qt window layer and the real session service.
#include "core/program_role.h"
#include "core/startup.h"
#include "gui/application.h"
#include "host/host_program.h"

int main(int argc, char** argv) {
    gui::Application application(argc, argv);
    programRole = &host::kRole;
    // The program takes no command line.
    return WinMain(&host::kModule, nullptr, nullptr, SW_SHOWNORMAL);
}
