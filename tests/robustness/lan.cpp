/*
 * Builds test networks by running `ip`, `sysctl` and `nft` as shell commands. Machine records
 * which namespace stands for each name, and the other methods look names up there, so a machine or
 * switch must be made before it is cabled or configured. Building commands pass through Step,
 * which stops at the first failure; a test can therefore chain calls with && and read Error once.
 * The destructor works from the lists of what was made, so a half-built network is cleared too.
 */
#include "tests/robustness/lan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/robustness/netns.h"

namespace parlix::robust {

Lan::Lan(const std::string& prefix) {
    // Shared by all objects in the process: in process 4242 the first Lan's names contain
    // "4242-0-" and the second's "4242-1-", even with equal prefixes.
    static std::atomic<int> made{0};
    base_ = NamespacePrefix(prefix.c_str()) + std::to_string(getpid()) + "-" +
            std::to_string(made++) + "-";
}

Lan::~Lan() {
    for (const std::string& dir : resolverDirs_) {
        // The file goes first, because rmdir removes only empty directories.
        std::remove((dir + "/resolv.conf").c_str());
        rmdir(dir.c_str());
    }
    if (madeEtcNetns_) {
        rmdir("/etc/netns");  // fails, as it should, while another test's files are in it
    }
    // Deleting a namespace deletes its devices, and with them the far ends of its cables.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        // Calls Shell directly: after a failure Step would refuse, and the namespaces would stay
        // behind.
        Shell("ip netns del " + *it);
    }
}

bool Lan::Step(const std::string& command) {
    if (!error_.empty()) {
        return false;  // a network half made stays half made; the first failure says why
    }
    std::string output;
    if (Shell(command, &output)) {
        return true;
    }
    error_ = "`" + command + "` failed: " + output;
    return false;
}

bool Lan::Machine(const std::string& machine) {
    if (namespaces_.count(machine)) {
        error_ = "machine " + machine + " made twice";
        return false;
    }
    std::string ns = base_ + machine;
    if (!Step("ip netns add " + ns)) {
        return false;
    }
    // Recorded before the remaining steps, so that the destructor deletes the namespace even if
    // one of them fails.
    made_.push_back(ns);
    namespaces_[machine] = ns;
    // Devices added later start from the `default` value, so this must run before Plug or Cable.
    return Step("ip netns exec " + ns +
                " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0") &&
           Step("ip -n " + ns + " link set lo up");
}

bool Lan::Switch(const std::string& name) {
    return Machine(name) &&
           Step("ip -n " + Namespace(name) + " link add name br0 type bridge mcast_snooping 0") &&
           Step("ip -n " + Namespace(name) + " link set br0 up");
}

bool Lan::Plug(const std::string& machine, const std::string& device, const std::string& name) {
    // Counted per switch from 1: the first cable into a switch gets p1, the next p2.
    std::string port = "p" + std::to_string(++ports_[name]);
    // Both ends are created inside their namespaces, so several machines can each have a "lan0"
    // without a clash.
    return Step("ip link add " + device + " netns " + Namespace(machine) + " type veth peer name " +
                port + " netns " + Namespace(name)) &&
           Step("ip -n " + Namespace(name) + " link set " + port + " master br0 up") &&
           Step("ip -n " + Namespace(machine) + " link set " + device + " up");
}

bool Lan::Cable(const std::string& a, const std::string& deviceA, const std::string& b,
                const std::string& deviceB) {
    return Step("ip link add " + deviceA + " netns " + Namespace(a) + " type veth peer name " +
                deviceB + " netns " + Namespace(b)) &&
           Step("ip -n " + Namespace(a) + " link set " + deviceA + " up") &&
           Step("ip -n " + Namespace(b) + " link set " + deviceB + " up");
}

bool Lan::NoIpv6(const std::string& machine, const std::string& device) {
    // The setting exists per device, so the device must have been made first.
    return Run(machine, "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1");
}

bool Lan::Ip(const std::string& machine, const std::string& arguments) {
    return Step("ip -n " + Namespace(machine) + " " + arguments);
}

bool Lan::Run(const std::string& machine, const std::string& command) {
    return Step("ip netns exec " + Namespace(machine) + " " + command);
}

// Bypasses Step: it still works after an earlier failure and leaves Error unchanged. An empty
// result can also mean that the command printed nothing.
std::string Lan::Output(const std::string& machine, const std::string& command) {
    std::string output;
    if (!Shell("ip netns exec " + Namespace(machine) + " " + command, &output)) {
        return {};
    }
    return output;
}

bool Lan::Forwarding(const std::string& machine) {
    return Run(machine, "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
}

bool Lan::Firewall(const std::string& machine, const std::string& ruleset) {
    char path[] = "/tmp/parlix-nft-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        error_ = "cannot write a ruleset file";
        return false;
    }
    close(fd);
    // The temporary stream closes at the end of this statement, so the rules are on disk before
    // nft reads them.
    std::ofstream(path) << ruleset << "\n";
    bool loaded = Run(machine, std::string("nft -f ") + path);
    std::remove(path);
    return loaded;
}

// Works once per machine: a second call finds the directory present, fails all three attempts and
// sets the error.
bool Lan::Nameserver(const std::string& machine, const std::string& address) {
    std::string dir = "/etc/netns/" + Namespace(machine);
    // Another test may remove /etc/netns between the two steps when it made it and is done.
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        // Failure here is normal when the directory exists; only the second mkdir decides the
        // outcome.
        if (mkdir("/etc/netns", 0755) == 0) {
            madeEtcNetns_ = true;
        }
        made = mkdir(dir.c_str(), 0755) == 0;
    }
    if (!made) {
        error_ = "cannot make " + dir;
        return false;
    }
    resolverDirs_.push_back(dir);
    std::ofstream file(dir + "/resolv.conf");
    file << "nameserver " << address << "\n";
    // Closed before the check, so that an error while flushing is noticed too.
    file.close();
    if (!file) {
        error_ = "cannot write " + dir + "/resolv.conf";
        return false;
    }
    return true;
}

bool Lan::Settle(std::chrono::milliseconds wait) {
    // The addresses are queried before the deadline is checked, so even a zero wait gets one look.
    for (auto deadline = std::chrono::steady_clock::now() + wait;;) {
        bool tentative = false;
        for (const auto& [machine, ns] : namespaces_) {
            std::string output;
            Shell("ip -n " + ns + " -6 addr show tentative", &output);
            tentative = tentative || !output.empty();
        }
        if (!tentative) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::string> Lan::Prefix(const std::string& machine) const {
    return {"/usr/sbin/ip", "netns", "exec", Namespace(machine)};
}

bool Lan::Inside(const std::string& machine, const std::function<void()>& f) {
    return InsideNamespace(Namespace(machine), f);
}

// An unknown name yields a placeholder, so the command using it fails and its text shows why. It
// is static because a reference is returned.
const std::string& Lan::Namespace(const std::string& machine) const {
    static const std::string none = "no-such-machine";
    auto it = namespaces_.find(machine);
    return it == namespaces_.end() ? none : it->second;
}

}  // namespace parlix::robust
