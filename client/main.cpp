// parlix-client: the client program on the Qt window layer and the real session service.
#include "client/client_program.h"
#include "core/program_role.h"
#include "core/startup.h"
#include "gui/application.h"

int main(int argc, char** argv) {
    gui::Application application(argc, argv);
    programRole = &client::kRole;
    // The program takes no command line.
    return WinMain(&client::kModule, nullptr, nullptr, SW_SHOWNORMAL);
}
