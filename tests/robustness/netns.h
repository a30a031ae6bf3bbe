// Network namespaces that a test creates for itself (it must run as root) and deletes again:
// a host namespace linked to each of the others, either by a veth pair or by an impaired link
// (a TUN device at each end and a relay in this process that delays and drops packets as told).
// Nothing here touches the machine's own interfaces. One thread per object; the relay runs on
// threads of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/support_names.h"

namespace parlix::robust {

// Why namespaces cannot be made here (not root, no `ip netns`), or empty when they can.
std::string NamespacesUnavailable();

// What the names of the namespaces a test makes begin with: PARLIX_TEST_NETNS_PREFIX when set
// (so that whoever runs tests beside others on one machine keeps to names of their own), else
// `fallback`. The process id follows, so that tests running side by side do not meet.
std::string NamespacePrefix(const char* fallback);

// Runs a shell command; whether it succeeded. Its output and error output go to `output` when
// given (for a failure message), else nowhere.
bool Shell(const std::string& command, std::string* output = nullptr);

// Runs `f` on a thread that has entered the named namespace, and waits for it; false when the
// thread could not enter. A network namespace belongs to a thread: the sockets `f` makes live in
// that namespace, and any thread may use them afterwards.
bool InsideNamespace(const std::string& name, const std::function<void()>& f);

// Delay and loss of an impaired link, each way.
struct Impairment {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};  // uniform in delay ± jitter
    double loss = 0;                      // fraction of packets dropped
};

class Namespaces {
  public:
    // Namespace 0 is the host's; each of the `others` is linked to it. With an impairment the
    // links are TUN devices joined by this process's relay; without, veth pairs.
    Namespaces(int others, std::optional<Impairment> impairment = std::nullopt);
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    const std::string& Name(int i) const { return names_[static_cast<std::size_t>(i)]; }
    // The host's address on the link to namespace i (1..), and namespace i's own address.
    std::string HostAddress(int i) const { return "10.231." + std::to_string(i) + ".1"; }
    std::string Address(int i) const { return "10.231." + std::to_string(i) + ".2"; }
    // Runs a shell command inside namespace i; whether it succeeded.
    bool Run(int i, const std::string& command);
    // `ip -n NAME ARGUMENTS` for namespace i (addresses, routes); whether it succeeded.
    bool Ip(int i, const std::string& arguments);
    // Runs `f` on a thread that has entered namespace i, and waits for it; false when the thread
    // could not enter. A network namespace belongs to a thread: the sockets `f` makes live in
    // namespace i, and any thread may use them afterwards.
    bool Inside(int i, const std::function<void()>& f);
    // ip netns exec NAME, to put in front of a program.
    std::vector<std::string> Prefix(int i) const;

    // Packets the relay dropped and passed on (impaired links only).
    long Dropped() const { return dropped_; }
    long Passed() const { return passed_; }

  private:
    struct Link;
    bool Sh(const std::string& command);
    bool MakeVeth(int i);
    bool MakeTun(int i);
    int OpenTun(const std::string& ns, const std::string& device);
    void Relay(int from, int to, std::stop_token stop);

    bool ok_ = false;
    std::string error_;
    std::vector<std::string> names_;
    std::optional<Impairment> impairment_;
    std::vector<int> tunFds_;
    std::vector<std::jthread> relays_;
    std::atomic<long> dropped_{0}, passed_{0};
};

}  // namespace parlix::robust
