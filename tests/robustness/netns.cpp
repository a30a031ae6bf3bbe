/*
 * Builds a star of network namespaces by running `ip` commands through the shell, and takes it
 * down again. The constructor makes the namespaces first and then the links, by MakeTun when an
 * impairment is given and by MakeVeth otherwise; it stops at the first failure with error_ set,
 * and the destructor clears up what was made. On an impaired link, Relay reads a packet from one
 * TUN descriptor, holds it until it is due and writes it to the other. The relay threads share the
 * two atomic counters and read impairment_, which is set before they start.
 */
#include "tests/robustness/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <queue>

namespace parlix::robust {

std::string NamespacesUnavailable() {
    if (geteuid() != 0) {
        return "network namespaces need root";
    }
    if (std::system("ip netns list >/dev/null 2>&1") != 0) {
        return "`ip netns` is not available";
    }
    return {};
}

std::string NamespacePrefix(const char* fallback) {
    const char* chosen = std::getenv("PARLIX_TEST_NETNS_PREFIX");
    // A variable that is set but empty counts as unset, so the names never begin with nothing on
    // its account.
    return chosen != nullptr && *chosen != '\0' ? chosen : fallback;
}

bool Shell(const std::string& command, std::string* output) {
    if (!output) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return false;
    }
    output->clear();
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        output->append(chunk, n);
    }
    // pclose gives the command's wait status, so only an exit with code 0 counts as success; a
    // non-zero exit or death by a signal gives false, with whatever was printed still in `output`.
    return pclose(pipe) == 0;
}

bool InsideNamespace(const std::string& name, const std::function<void()>& f) {
    // setns moves the calling thread alone, so the work goes to a thread of its own and the
    // caller's namespace stays as it was. get() blocks until `f` is done, which lets `f` capture
    // the caller's locals by reference, and rethrows what `f` throws.
    return std::async(std::launch::async,
                      [&] {
                          int nsFd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                          if (nsFd < 0) {
                              return false;
                          }
                          bool entered = setns(nsFd, CLONE_NEWNET) == 0;
                          close(nsFd);
                          if (entered) {
                              f();
                          }
                          return entered;
                      })
        .get();
}

Namespaces::Namespaces(int others, std::optional<Impairment> impairment) : impairment_(impairment) {
    static std::atomic<int> made{0};
    // The process id keeps processes apart and the counter keeps apart the objects within one
    // process: the second object of process 812 names its namespaces parlix812-1-0, parlix812-1-1
    // and so on.
    std::string base =
        NamespacePrefix("parlix") + std::to_string(getpid()) + "-" + std::to_string(made++);
    for (int i = 0; i <= others; ++i) {
        // Recorded before it is created, so that the destructor also deletes a namespace whose
        // set-up failed half way. The loop runs to `others` inclusive because number 0 is the
        // host's.
        names_.push_back(base + "-" + std::to_string(i));
        if (!Sh("ip netns add " + names_.back()) ||
            !Sh("ip -n " + names_.back() + " link set lo up")) {
            error_ = "cannot create namespace " + names_.back();
            return;
        }
    }
    for (int i = 1; i <= others; ++i) {
        if (!(impairment_ ? MakeTun(i) : MakeVeth(i))) {
            error_ = "cannot link namespace " + std::to_string(i);
            return;
        }
    }
    ok_ = true;
}

Namespaces::~Namespaces() {
    // Must come first: clearing the jthreads asks them to stop and joins them. Were the
    // descriptors closed earlier, a relay could still poll or write a number that is closed or
    // already reused.
    relays_.clear();
    for (int fd : tunFds_) {
        close(fd);
    }
    for (auto& n : names_) {
        Sh("ip netns del " + n);
    }
}

bool Namespaces::Sh(const std::string& command) {
    return Shell(command);
}

bool Namespaces::Run(int i, const std::string& command) {
    // The outer shell parses the whole line, so an unquoted `;` or pipe in `command` would end the
    // part that runs inside the namespace; quote such characters, as for nft rules in braces.
    return Sh("ip netns exec " + Name(i) + " " + command);
}

bool Namespaces::Ip(int i, const std::string& arguments) {
    return Sh("ip -n " + Name(i) + " " + arguments);
}

bool Namespaces::Inside(int i, const std::function<void()>& f) {
    return InsideNamespace(Name(i), f);
}

std::vector<std::string> Namespaces::Prefix(int i) const {
    return {"/usr/sbin/ip", "netns", "exec", Name(i)};
}

bool Namespaces::MakeVeth(int i) {
    std::string here = "h" + std::to_string(i), there = "c" + std::to_string(i);
    return Sh("ip link add " + here + " netns " + Name(0) + " type veth peer name " + there +
              " netns " + Name(i)) &&
           Sh("ip -n " + Name(0) + " addr add " + HostAddress(i) + "/24 dev " + here) &&
           Sh("ip -n " + Name(i) + " addr add " + Address(i) + "/24 dev " + there) &&
           Sh("ip -n " + Name(0) + " link set " + here + " up") &&
           Sh("ip -n " + Name(i) + " link set " + there + " up");
}

int Namespaces::OpenTun(const std::string& ns, const std::string& device) {
    // A TUN device belongs to the namespace of the thread that makes it: make it on a thread
    // that has entered the namespace, and keep only its descriptor.
    return std::async(std::launch::async,
                      [&] {
                          int nsFd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                          if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
                              if (nsFd >= 0) {
                                  close(nsFd);
                              }
                              return -1;
                          }
                          close(nsFd);
                          int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                          if (fd < 0) {
                              return -1;
                          }
                          ifreq ifr{};
                          // IFF_NO_PI leaves out the extra header before each packet, so what
                          // Relay reads is the bare IP packet and can be written to the other
                          // device unchanged.
                          ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                          std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
                          if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
                              close(fd);
                              return -1;
                          }
                          return fd;
                      })
        .get();
}

bool Namespaces::MakeTun(int i) {
    std::string here = "h" + std::to_string(i), there = "c" + std::to_string(i);
    int a = OpenTun(Name(0), here), b = OpenTun(Name(i), there);
    if (a < 0 || b < 0) {
        return false;
    }
    // Handed to the object before the addresses are set, so that the destructor closes both
    // descriptors even if a later step fails.
    tunFds_.push_back(a);
    tunFds_.push_back(b);
    if (!Sh("ip -n " + Name(0) + " addr add " + HostAddress(i) + " peer " + Address(i) + " dev " +
            here) ||
        !Sh("ip -n " + Name(i) + " addr add " + Address(i) + " peer " + HostAddress(i) + " dev " +
            there) ||
        !Sh("ip -n " + Name(0) + " link set " + here + " up") ||
        !Sh("ip -n " + Name(i) + " link set " + there + " up")) {
        return false;
    }
    relays_.emplace_back([this, a, b](std::stop_token stop) { Relay(a, b, stop); });
    relays_.emplace_back([this, a, b](std::stop_token stop) { Relay(b, a, stop); });
    return true;
}

void Namespaces::Relay(int from, int to, std::stop_token stop) {
    struct Due {
        Clock::time_point at;
        std::uint64_t order;
        std::vector<std::uint8_t> packet;
        // With std::greater the queue keeps the earliest due time on top, and arrival order
        // settles ties. Jitter may therefore let a later packet overtake an earlier one.
        bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
    // The seed depends on the direction, so the two relays of a link draw different sequences:
    // descriptors 5 and 6 give 39601 one way and 47519 the other.
    std::mt19937_64 random(static_cast<std::uint64_t>(from) * 7919 +
                           static_cast<std::uint64_t>(to));
    std::uniform_real_distribution<double> unit(0, 1);
    std::uint64_t order = 0;
    const Impairment& imp = *impairment_;
    while (!stop.stop_requested()) {
        int wait = 50;
        if (!queue.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().at -
                                                                              Clock::now());
            // At most 50 ms, so that a stop request is noticed soon on an idle link; at least 0,
            // because poll takes a negative time-out as waiting for ever.
            wait = static_cast<int>(std::clamp<long>(left.count(), 0, 50));
        }
        pollfd p{from, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
            std::vector<std::uint8_t> packet(65536);
            ssize_t n = read(from, packet.data(), packet.size());
            if (n > 0) {
                packet.resize(static_cast<std::size_t>(n));
                // The draw lies in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops
                // everything.
                if (unit(random) < imp.loss) {
                    ++dropped_;
                } else {
                    double spread =
                        (2 * unit(random) - 1) * static_cast<double>(imp.jitter.count());
                    // Scaled to microseconds before truncating, to keep fractions of a
                    // millisecond. With delay 50, jitter 10 and a draw of 0.25, the spread is -5
                    // and the packet is due after 45000 µs. A jitter above the delay can give a
                    // time already past, which sends the packet on in this same round.
                    auto delay = std::chrono::microseconds(static_cast<long>(
                        (static_cast<double>(imp.delay.count()) + spread) * 1000));
                    queue.push({Clock::now() + delay, order++, std::move(packet)});
                }
            }
        }
        while (!queue.empty() && queue.top().at <= Clock::now()) {
            [[maybe_unused]] ssize_t w =
                write(to, queue.top().packet.data(), queue.top().packet.size());
            ++passed_;
            queue.pop();
        }
    }
}

}  // namespace parlix::robust
