// Real Parlix processes on networks the test builds for itself, one namespace per machine: LANs
// behind a bridge (IPv4, IPv6 only, both), a host bound to one address, a host reached at its
// second address through the client's stateful firewall, a port-mapping router, two hosts of which
// one shares the client's machine, a name server that loses queries, and the failures whose
// reason the client must name (nobody there, UDP or TCP filtered, the per-address limit). Each
// case is a row: a network, its hosts and their settings, the client's settings and what must come
// of it. The time to join is recorded, never asserted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/cli/cli_participant.h"
#include "tests/robustness/dns_responder.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/lan.h"
#include "tests/robustness/netns.h"

namespace parlix::robust {
namespace {

using parlix::testing::CliParticipant;
using parlix::testing::Event;
using parlix::testing::Json;
using ::testing::HasSubstr;
using Settings = std::map<std::string, std::string>;

constexpr std::uint16_t kPort = 29170;  // the default; every row leaves it
// A client's search (5 s) and a join that times out (15 s), and a margin.
constexpr auto kClientWait = 25s;

struct Net {
    Lan lan;
    std::unique_ptr<DnsResponder> dns;
};

struct Host {
    std::string machine;
    Settings settings;
};

enum class Outcome {
    Joins,            // parlix-cli join prints `joined`
    Fails,            // parlix-cli join gives up, saying why on its standard error
    ListsLocalFirst,  // parlix-cli sessions lists the session of the client's machine first
    ListsAddresses,   // parlix-cli sessions lists the one session at `addresses`
};

// Words that must all stand on one line of a process's standard error.
using Line = std::vector<std::string>;

struct Row {
    std::string name{};
    std::function<bool(Net&)> network{};
    std::vector<Host> hosts{};
    Settings client{};  // the client's settings; the others stay at their defaults
    Outcome outcome = Outcome::Joins;
    std::string joinsAt{};           // Joins: in the peer address of the client's TCP connection
    std::vector<Line> clientSays{};  // Fails: on the client's standard error
    std::vector<Line> hostSays{};    // on the first host's standard error, in the end
    int alreadyIn = 0;               // clients of the client's machine that join first, and stay
    std::vector<std::string> addresses{};  // ListsAddresses: all of them, in any order
    std::string figure{};                  // Joins: the time to join, as this figure
};

// A failing case is named by its row.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Settings not given are left unset, whatever the test's own environment holds.
Settings Defaults(Settings s) {
    for (const char* name : {"PARLIX_SEARCH", "PARLIX_BIND", "PARLIX_PORT"}) {
        s.try_emplace(name, "");
    }
    return s;
}

// Plugs `machine` (made here) into the switch by its device lan0, with these addresses
// (`ip addr add` forms without the device); without `ipv6` the device has no IPv6 at all, so
// that nothing can be found over IPv6 in place of IPv4.
bool Attach(Lan& lan, const std::string& machine, const std::vector<std::string>& addresses,
            bool ipv6, const std::string& sw = "switch") {
    if (!lan.Machine(machine) || !lan.Plug(machine, "lan0", sw) ||
        (!ipv6 && !lan.NoIpv6(machine, "lan0"))) {
        return false;
    }
    for (const std::string& a : addresses) {
        if (!lan.Ip(machine, "addr add " + a + " dev lan0")) {
            return false;
        }
    }
    return true;
}

// One switch, the host and the client on it.
bool OneLan(Lan& lan, const std::vector<std::string>& host, const std::vector<std::string>& client,
            bool ipv6) {
    return lan.Switch("switch") && Attach(lan, "host", host, ipv6) &&
           Attach(lan, "client", client, ipv6);
}

bool Ipv4Lan(Lan& lan) {
    return OneLan(lan, {"10.77.0.1/24 brd +"}, {"10.77.0.2/24 brd +"}, false);
}

// The client's firewall: what it sent for may answer, nothing else comes in (but neighbour
// discovery, without which IPv6 reaches nobody).
std::string StatefulClient(const std::string& alsoAccept = {}) {
    return "table inet parlix {\n"
           "  chain input {\n"
           "    type filter hook input priority filter; policy drop;\n"
           "    ct state established,related accept\n"
           "    iif \"lo\" accept\n"
           "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n" +
           alsoAccept +
           "  }\n"
           "}\n";
}

// The host's firewall: one rule on what comes in.
std::string HostFilter(const std::string& rule) {
    return "table inet parlix {\n"
           "  chain input {\n"
           "    type filter hook input priority filter; policy accept;\n"
           "    " +
           rule +
           "\n"
           "  }\n"
           "}\n";
}

// The IPv4 LAN with `rule` in the host's firewall.
std::function<bool(Net&)> FilteredHost(const std::string& rule) {
    return [rule](Net& n) { return Ipv4Lan(n.lan) && n.lan.Firewall("host", HostFilter(rule)); };
}

// client 192.0.2.2 - wan0 [router] lan0 - host 10.77.0.1: the router maps its port 40000, UDP and
// TCP, to the host's session port.
bool PortMappingRouter(Lan& lan) {
    return lan.Machine("client") && lan.Machine("router") && lan.Machine("host") &&
           lan.Cable("client", "wan0", "router", "wan0") &&
           lan.Cable("router", "lan0", "host", "lan0") &&
           lan.Ip("client", "addr add 192.0.2.2/24 dev wan0") &&
           lan.Ip("router", "addr add 192.0.2.1/24 dev wan0") &&
           lan.Ip("router", "addr add 10.77.0.254/24 dev lan0") &&
           lan.Ip("host", "addr add 10.77.0.1/24 dev lan0") &&
           lan.Ip("host", "route add default via 10.77.0.254") && lan.Forwarding("router") &&
           lan.Firewall("router",
                        "table ip parlix {\n"
                        "  chain prerouting {\n"
                        "    type nat hook prerouting priority dstnat; policy accept;\n"
                        "    iif \"wan0\" udp dport 40000 dnat to 10.77.0.1:29170\n"
                        "    iif \"wan0\" tcp dport 40000 dnat to 10.77.0.1:29170\n"
                        "  }\n"
                        "  chain postrouting {\n"
                        "    type nat hook postrouting priority srcnat; policy accept;\n"
                        "    oif \"wan0\" masquerade\n"
                        "  }\n"
                        "}\n");
}

// The host on two networks, bound to its address on the first; the client on the second.
bool BoundHostOnTwoNetworks(Lan& lan) {
    return lan.Switch("switch") && Attach(lan, "host", {"10.77.0.1/24"}, false) &&
           lan.Machine("client") && lan.Cable("host", "lan1", "client", "lan0") &&
           lan.NoIpv6("host", "lan1") && lan.NoIpv6("client", "lan0") &&
           lan.Ip("host", "addr add 10.88.0.1/24 dev lan1") &&
           lan.Ip("client", "addr add 10.88.0.2/24 dev lan0");
}

// A dual-stack LAN with a name server on it that knows chat.parlix.test and loses the first
// query of each kind; the client's machine uses it.
bool LossyNameServer(Net& n) {
    if (!OneLan(n.lan, {"10.77.0.1/24 brd +", "fd00::1/64"}, {"10.77.0.2/24 brd +", "fd00::2/64"},
                true) ||
        !Attach(n.lan, "dns", {"10.77.0.53/24 brd +"}, true) ||
        !n.lan.Nameserver("client", "10.77.0.53")) {
        return false;
    }
    n.dns = std::make_unique<DnsResponder>(n.lan, "dns", "10.77.0.53", "chat.parlix.test",
                                           "10.77.0.1", "fd00::1");
    return n.dns->Ok();
}

const Line kNothingFound = {"no session found within 5000 ms; searched:"};

// The dual-stack LAN with TCP over one family dropped by the host's firewall ("ipv4", "ipv6").
std::function<bool(Net&)> DualStackDropping(const std::string& family) {
    return [family](Net& n) {
        return OneLan(n.lan, {"10.77.0.1/24 brd +", "fd00::1/64"},
                      {"10.77.0.2/24 brd +", "fd00::2/64"}, true) &&
               n.lan.Firewall("host",
                              HostFilter("meta nfproto " + family + " tcp dport 29170 drop"));
    };
}
const Settings kBothFamilies = {{"PARLIX_SEARCH", "10.77.0.1,[fd00::1]:29170"}};

std::vector<Row> Rows() {
    const std::vector<Host> host = {{"host", {}}};
    std::vector<Row> rows;
    rows.push_back({.name = "Ipv4Lan",
                    .network = [](Net& n) { return Ipv4Lan(n.lan); },
                    .hosts = host,
                    .joinsAt = "10.77.0.1:29170"});
    rows.push_back({.name = "Ipv6OnlyLan",
                    .network = [](Net& n) { return OneLan(n.lan, {}, {}, true); },
                    .hosts = host,
                    .joinsAt = "[fe80::"});
    rows.push_back({.name = "DualStackLan",
                    .network =
                        [](Net& n) {
                            return OneLan(n.lan, {"10.77.0.1/24 brd +", "fd00::1/64"},
                                          {"10.77.0.2/24 brd +", "fd00::2/64"}, true);
                        },
                    .hosts = host});
    // No broadcast address set: both ends derive it from the prefix.
    rows.push_back(
        {.name = "HostBoundToOneAddress",
         .network = [](Net& n) { return OneLan(n.lan, {"10.77.0.1/24"}, {"10.77.0.2/24"}, false); },
         .hosts = {{"host", {{"PARLIX_BIND", "10.77.0.1"}}}},
         .joinsAt = "10.77.0.1:29170"});
    // The client did search its own network (the line for its broadcast shows it), and the host,
    // bound to an address of the other, did not hear it.
    rows.push_back({.name = "BoundHostUnheardOnItsOtherNetwork",
                    .network = [](Net& n) { return BoundHostOnTwoNetworks(n.lan); },
                    .hosts = {{"host", {{"PARLIX_BIND", "10.77.0.1"}}}},
                    .outcome = Outcome::Fails,
                    .clientSays = {{"no session found"}, {"10.88.0.255:29170", "no answer"}}});
    // The answer must come from the address asked, or the client's firewall drops it.
    rows.push_back({.name = "SecondaryAddressThroughStatefulFirewall",
                    .network =
                        [](Net& n) {
                            return OneLan(n.lan, {"10.77.0.1/24 brd +", "10.77.0.9/24 brd +"},
                                          {"10.77.0.2/24 brd +"}, false) &&
                                   n.lan.Firewall("client", StatefulClient());
                        },
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "10.77.0.9"}},
                    .joinsAt = "10.77.0.9:29170"});
    // fd00::9 first: the kernel's own choice of source for a reply to fd00::2 is then fd00::1.
    rows.push_back({.name = "SecondaryIpv6AddressThroughStatefulFirewall",
                    .network =
                        [](Net& n) {
                            return OneLan(n.lan, {"fd00::9/64 nodad", "fd00::1/64 nodad"},
                                          {"fd00::2/64 nodad"}, true) &&
                                   n.lan.Firewall("client", StatefulClient());
                        },
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "[fd00::9]:29170"}},
                    .joinsAt = "[fd00::9]:29170"});
    // The README's advice for a firewall that would drop answers to a broadcast.
    rows.push_back({.name = "BroadcastThroughStatefulFirewall",
                    .network =
                        [](Net& n) {
                            return Ipv4Lan(n.lan) &&
                                   n.lan.Firewall("client",
                                                  StatefulClient("    udp sport 29170 accept\n"));
                        },
                    .hosts = host,
                    .joinsAt = "10.77.0.1:29170"});
    rows.push_back({.name = "PortMappingRouter",
                    .network = [](Net& n) { return PortMappingRouter(n.lan); },
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "192.0.2.1:40000"}},
                    .joinsAt = "192.0.2.1:40000"});
    rows.push_back({.name = "LocalSessionListedFirst",
                    .network = [](Net& n) { return Ipv4Lan(n.lan); },
                    .hosts = {{"host", {}}, {"client", {}}},
                    .outcome = Outcome::ListsLocalFirst});
    rows.push_back({.name = "NameServerThatLosesFirstQueries",
                    .network = LossyNameServer,
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "chat.parlix.test"}}});
    // Whichever family answers first, the join goes on to the other within the stagger (so
    // the first family's drop is tried in one of the two rows whichever way the race goes).
    rows.push_back({.name = "DualStackWithIpv4TcpDropped",
                    .network = DualStackDropping("ipv4"),
                    .hosts = host,
                    .client = kBothFamilies,
                    .joinsAt = "[fd00::1]:29170",
                    .figure = "dual_stack_ipv4_tcp_dropped_join_ms"});
    rows.push_back({.name = "DualStackWithIpv6TcpDropped",
                    .network = DualStackDropping("ipv6"),
                    .hosts = host,
                    .client = kBothFamilies,
                    .joinsAt = "10.77.0.1:29170",
                    .figure = "dual_stack_ipv6_tcp_dropped_join_ms"});
    rows.push_back({.name = "DualStackListedAtBothAddresses",
                    .network =
                        [](Net& n) {
                            return OneLan(n.lan, {"10.77.0.1/24 brd +", "fd00::1/64"},
                                          {"10.77.0.2/24 brd +", "fd00::2/64"}, true);
                        },
                    .hosts = host,
                    .client = kBothFamilies,
                    .outcome = Outcome::ListsAddresses,
                    .addresses = {"10.77.0.1:29170", "[fd00::1]:29170"}});
    rows.push_back({.name = "NoHost",
                    .network = [](Net& n) { return Ipv4Lan(n.lan); },
                    .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
                    .outcome = Outcome::Fails,
                    .clientSays = {kNothingFound, {"10.77.0.1:29170", "ICMP port unreachable"}}});
    rows.push_back({.name = "UdpDropped",
                    .network = FilteredHost("udp dport 29170 drop"),
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
                    .outcome = Outcome::Fails,
                    .clientSays = {kNothingFound, {"10.77.0.1:29170", "no answer"}}});
    rows.push_back(
        {.name = "UdpRejected",
         .network = FilteredHost("udp dport 29170 reject with icmpx type admin-prohibited"),
         .hosts = host,
         .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
         .outcome = Outcome::Fails,
         .clientSays = {
             kNothingFound,
             {"10.77.0.1:29170", "refused by a firewall (ICMP administratively prohibited)"}}});
    rows.push_back({.name = "TcpRefused",
                    .network = FilteredHost("tcp dport 29170 reject with tcp reset"),
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
                    .outcome = Outcome::Fails,
                    .clientSays = {{"cannot join the session at 10.77.0.1:29170: ",
                                    "TCP connection was refused"}}});
    rows.push_back({.name = "TcpDropped",
                    .network = FilteredHost("tcp dport 29170 drop"),
                    .hosts = host,
                    .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
                    .outcome = Outcome::Fails,
                    .clientSays = {{"cannot join the session at 10.77.0.1:29170: ",
                                    "TCP connection timed out"}}});
    rows.push_back(
        {.name = "PerAddressLimit",
         .network = [](Net& n) { return Ipv4Lan(n.lan); },
         .hosts = {{"host", {{"PARLIX_CONNECTIONS_PER_ADDRESS", "1"}}}},
         .client = {{"PARLIX_SEARCH", "10.77.0.1"}},
         .outcome = Outcome::Fails,
         .clientSays = {{"cannot join the session at 10.77.0.1:29170: ", "per-address limit"}},
         .hostSays = {{"10.77.0.2", "PARLIX_CONNECTIONS_PER_ADDRESS"}},
         .alreadyIn = 1});
    return rows;
}

bool HasLine(const std::string& text, const Line& words) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string& w : words) {
            all = all && line.find(w) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

std::string Quoted(const Line& words) {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "\"" : " and \"") + w + "\"";
    }
    return out;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Topology : public ::testing::TestWithParam<Row> {
  protected:
    std::unique_ptr<CliParticipant> Client(const std::vector<std::string>& arguments) {
        return std::make_unique<CliParticipant>(arguments, Defaults(GetParam().client),
                                                net_.lan.Prefix("client"));
    }

    // For a failure message: what the hosts wrote to standard error.
    std::string HostErrors() {
        std::string out;
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            out += "\nhost on " + GetParam().hosts[i].machine + " wrote:\n" +
                   hosts_[i]->Process().ErrorOutput();
        }
        return out;
    }

    void Record(const std::string& key, double ms) {
        RecordProperty(key, std::to_string(static_cast<long>(ms)));
        std::cout << "[ figure   ] " << GetParam().name << " " << key << " " << ms << " ms\n";
    }

    void ExpectJoins();
    void ExpectFails();
    void ExpectLocalFirst();
    void ExpectAddresses();

    Net net_;
    std::vector<std::unique_ptr<HostProcess>> hosts_;
    std::vector<std::unique_ptr<CliParticipant>> early_;
};

TEST_P(Topology, ClientAndHost) {
    const Row& row = GetParam();
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(row.network(net_)) << "cannot build the network: " << net_.lan.Error();
    ASSERT_TRUE(net_.lan.Settle(3s)) << "IPv6 addresses stayed tentative";
    for (const Host& h : row.hosts) {
        HostOptions options;
        options.prefix = net_.lan.Prefix(h.machine);
        options.discover = false;
        hosts_.push_back(std::make_unique<HostProcess>(kPort, Defaults(h.settings), options));
        ASSERT_TRUE(hosts_.back()->Ready())
            << "the host on " << h.machine << " did not start" << HostErrors();
    }
    for (int k = 0; k < row.alreadyIn; ++k) {
        early_.push_back(Client({"join", "--name", "Early" + std::to_string(k)}));
        ASSERT_TRUE(early_.back()->WaitFor(Event("joined"), kClientWait))
            << "an earlier client did not join:\n"
            << early_.back()->Process().ErrorOutput() << HostErrors();
    }
    switch (row.outcome) {
        case Outcome::Joins:
            ExpectJoins();
            break;
        case Outcome::Fails:
            ExpectFails();
            break;
        case Outcome::ListsLocalFirst:
            ExpectLocalFirst();
            break;
        case Outcome::ListsAddresses:
            ExpectAddresses();
            break;
    }
    if (!row.hostSays.empty()) {
        // The host may log a moment after the client has heard.
        auto& log = hosts_.front()->Process();
        for (auto until = Clock::now() + 2s; Clock::now() < until;) {
            bool all = true;
            for (const Line& l : row.hostSays) {
                all = all && HasLine(log.ErrorOutput(), l);
            }
            if (all) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        RecordProperty("host_stderr", log.ErrorOutput());
        for (const Line& l : row.hostSays) {
            EXPECT_TRUE(HasLine(log.ErrorOutput(), l))
                << "no line of the host's standard error has " << Quoted(l) << HostErrors();
        }
    }
}

void Topology::ExpectJoins() {
    const Row& row = GetParam();
    auto start = Clock::now();
    auto client = Client({"join", "--name", "Newbie"});
    auto joined = client->WaitFor(Event("joined"), kClientWait);
    ASSERT_TRUE(joined) << "the client did not join; it wrote:\n"
                        << client->Process().ErrorOutput() << HostErrors();
    const double joinedMs = MsSince(start);
    Record("joined_ms", joinedMs);
    if (!row.figure.empty()) {
        Figure(row.figure, joinedMs, "ms");
    }
    if (!row.joinsAt.empty()) {
        std::string connections = net_.lan.Output("client", "ss -Htn state established");
        RecordProperty("connections", connections);
        EXPECT_THAT(connections, HasSubstr(row.joinsAt))
            << "the client's connection is not to " << row.joinsAt;
    }
    if (net_.dns) {
        for (const auto& [type, n] : net_.dns->Queries()) {
            RecordProperty("dns_queries_" + type, std::to_string(n));
        }
    }
    client->Process().CloseInput();
    EXPECT_EQ(client->Process().Wait(5s), 0)
        << "the client did not end cleanly at the end of its input:\n"
        << client->Process().ErrorOutput();
}

void Topology::ExpectFails() {
    const Row& row = GetParam();
    auto start = Clock::now();
    auto client = Client({"join", "--name", "Newbie"});
    auto code = client->Process().Wait(kClientWait);
    if (!code) {
        client->ReadFor(100ms);
        std::string events;
        for (const Json& e : client->Events()) {
            events += e.dump() + "\n";
        }
        FAIL() << "the client neither joined nor gave up; it printed:\n"
               << events << "and wrote:\n"
               << client->Process().ErrorOutput();
    }
    Record("gave_up_ms", MsSince(start));
    const std::string& said = client->Process().ErrorOutput();
    RecordProperty("client_stderr", said);
    EXPECT_NE(*code, 0) << "the client ended as if it had joined";
    for (const Line& l : row.clientSays) {
        EXPECT_TRUE(HasLine(said, l))
            << "no line of the client's standard error has " << Quoted(l) << "; it wrote:\n"
            << said << HostErrors();
    }
}

void Topology::ExpectLocalFirst() {
    // Which answer comes first is a race on every search: a few searches, each of which must
    // put the session of the client's own machine first.
    const std::set<std::string> local = {"127.0.0.1:", "[::1]:", "10.77.0.2:"};
    auto isLocal = [&](const std::string& address) {
        for (const std::string& l : local) {
            if (address.rfind(l, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        auto lister = Client({"sessions", "--timeout", "2000"});
        lister->ReadFor(10s);  // until its output ends
        ASSERT_EQ(lister->Process().Wait(2s), 0) << "parlix-cli sessions failed:\n"
                                                 << lister->Process().ErrorOutput() << HostErrors();
        Record("listed_ms", MsSince(start));
        std::vector<std::string> addresses;
        std::set<std::string> instances;
        for (const Json& e : lister->Events()) {
            if (e.value("event", "") != "session") {
                continue;
            }
            addresses.push_back(e.value("address", ""));
            instances.insert(e.value("instance", ""));
        }
        std::string listed;
        for (const std::string& a : addresses) {
            listed += (listed.empty() ? "" : " ") + a;
        }
        RecordProperty("listed_" + std::to_string(round), listed);
        ASSERT_EQ(addresses.size(), 2u) << "not both sessions, each once, in round " << round;
        EXPECT_EQ(instances.size(), 2u) << "one session listed twice";
        EXPECT_TRUE(isLocal(addresses[0]))
            << "the first session listed, at \"" << addresses[0]
            << "\", is not the one of the client's machine (round " << round << ")";
        EXPECT_EQ(addresses[1], "10.77.0.1:29170") << "the other host's address";
    }
}

void Topology::ExpectAddresses() {
    auto lister = Client({"sessions", "--timeout", "1000"});
    lister->ReadFor(10s);  // until its output ends
    ASSERT_EQ(lister->Process().Wait(2s), 0) << "parlix-cli sessions failed:\n"
                                             << lister->Process().ErrorOutput() << HostErrors();
    std::vector<Json> sessions;
    for (const Json& e : lister->Events()) {
        if (e.value("event", "") == "session") {
            sessions.push_back(e);
        }
    }
    ASSERT_EQ(sessions.size(), 1u) << Json(sessions).dump();
    const Json& session = sessions.front();
    RecordProperty("listed", session.dump());
    auto addresses = session.value("addresses", std::vector<std::string>{});
    EXPECT_THAT(addresses, ::testing::UnorderedElementsAreArray(GetParam().addresses))
        << session.dump();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(session.value("address", ""), addresses.front()) << "`address` is the first";
}

// A session on the client's own machine whose answer is slow (a busy machine), against another
// machine's that answers at once: the local one is still listed first, within the searcher's
// short hold and, while loopback has said nothing, its longer one.
TEST(RealNetworksOrder, ASlowAnswerFromThisMachineIsStillListedFirst) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Net net;
    ASSERT_TRUE(Ipv4Lan(net.lan)) << net.lan.Error();
    HostOptions options;
    options.prefix = net.lan.Prefix("host");
    options.discover = false;
    HostProcess host(kPort, Defaults({}), options);
    ASSERT_TRUE(host.Ready());
    for (auto delay : {20ms, 150ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms late");
        int fd = -1;
        ASSERT_TRUE(net.lan.Inside("client", [&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }));
        ASSERT_GE(fd, 0);
        std::jthread answering([fd, delay](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    continue;
                }
                std::uint8_t packet[1500];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
                auto search = wire::DecodeSearch({packet, static_cast<std::size_t>(n > 0 ? n : 0)});
                if (!search) {
                    continue;
                }
                std::this_thread::sleep_for(delay);
                const GUID slow = {0x5105, 0x5105, 0x5105, {5, 1, 0, 5, 5, 1, 0, 5}};
                auto bytes =
                    wire::EncodeAnswer({kApp, slow, search->nonce, true, 8, 1, kPort, {}, "Slow"});
                sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        CliParticipant lister({"sessions", "--timeout", "1000"}, Defaults({}),
                              net.lan.Prefix("client"));
        lister.ReadFor(5s);
        EXPECT_EQ(lister.Process().Wait(2s), 0) << lister.Process().ErrorOutput();
        std::vector<std::string> addresses;
        for (const Json& e : lister.Events()) {
            if (e.value("event", "") == "session") {
                addresses.push_back(e.value("address", ""));
            }
        }
        ASSERT_EQ(addresses.size(), 2u);
        EXPECT_EQ(addresses[0], "127.0.0.1:29170")
            << "then " << addresses[1] << "; the lister wrote:\n"
            << lister.Process().ErrorOutput();
        answering.request_stop();
        answering.join();
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(RealNetworks, Topology, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace parlix::robust
