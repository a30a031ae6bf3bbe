/*
 * Makes a named network namespace by running the ip program as a child process, brings up its
 * loopback interface, and deletes it when the object goes. A caller asks Unavailable first, then
 * constructs the object and checks Ok; Error tells which step failed. Launcher then gives the
 * words to put before a command so that it runs inside.
 */
#include "tests/cli/loopback_namespace.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "tests/support/child_process.h"

namespace parlix::testing {
namespace {

// Children are started without a search of PATH.
std::string IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Runs ip with the arguments, bounded; whether it succeeded.
bool Ip(const std::vector<std::string>& arguments) {
    test::ChildProcess ip(IpProgram(), arguments);
    ip.CloseInput();
    return ip.Wait(std::chrono::seconds(30)) == 0;
}

}  // namespace

std::string LoopbackNamespace::Unavailable() {
    if (geteuid() != 0) {
        return "network namespaces need root";
    }
    if (IpProgram().empty() || !Ip({"netns", "list"})) {
        return "`ip netns` is not available";
    }
    return {};
}

LoopbackNamespace::LoopbackNamespace() {
    static std::atomic<int> made{0};
    // Names of one's own beside others' tests on one machine, as tests/robustness/netns.h has.
    const char* prefix = std::getenv("PARLIX_TEST_NETNS_PREFIX");
    // An unset or empty prefix gives the default. The process id separates processes and the
    // counter separates objects within one: process 4321 makes parlix-cli-4321-0, then
    // parlix-cli-4321-1.
    name_ = std::string(prefix != nullptr && *prefix != '\0' ? prefix : "parlix-cli-") +
            std::to_string(getpid()) + "-" + std::to_string(made++);
    if (!Ip({"netns", "add", name_})) {
        error_ = "cannot create namespace " + name_;
        return;
    }
    // Set before the loopback step, so that the destructor still deletes a namespace whose lo
    // could not be brought up.
    created_ = true;
    if (!Ip({"-n", name_, "link", "set", "lo", "up"})) {
        error_ = "cannot bring up the loopback interface of " + name_;
        return;
    }
    ok_ = true;
}

LoopbackNamespace::~LoopbackNamespace() {
    if (created_) {
        Ip({"netns", "del", name_});
    }
}

std::vector<std::string> LoopbackNamespace::Launcher() const {
    return {IpProgram(), "netns", "exec", name_};
}

}  // namespace parlix::testing
