// Small networks of machines, switches and routers, each machine a network namespace of the
// test's own (it must run as root), linked by veth cables; everything made is deleted again when
// the object goes, the resolver files under /etc/netns included. Nothing here touches the
// machine's own interfaces. Machines are named by the test ("host", "client", "router"); each
// namespace's real name carries a prefix of the test's choice and this process's id, so tests
// running side by side do not meet.
// One thread per object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace parlix::robust {

class Lan {
  public:
    explicit Lan(const std::string& prefix = "plx");
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    // The first step that failed, with what the command said; empty while all went well.
    const std::string& Error() const { return error_; }

    // A machine: loopback up, and IPv6 addresses usable at once (no duplicate address
    // detection, set before any link exists, so that no address waits as tentative).
    bool Machine(const std::string& machine);
    // A switch: a machine holding the bridge "br0" with multicast snooping off, so that IPv6
    // link-local multicast reaches every port even though no querier runs on this network.
    bool Switch(const std::string& name);
    // A cable from `device` of `machine` (brought up) to a new port of switch `name`.
    bool Plug(const std::string& machine, const std::string& device, const std::string& name);
    // A cable between two machines' devices, both brought up.
    bool Cable(const std::string& a, const std::string& deviceA, const std::string& b,
               const std::string& deviceB);
    // Turns IPv6 off on one device (an IPv4-only network: no link-local address either).
    bool NoIpv6(const std::string& machine, const std::string& device);
    // `ip -n NAMESPACE ARGUMENTS` for the machine.
    bool Ip(const std::string& machine, const std::string& arguments);
    // A shell command inside the machine.
    bool Run(const std::string& machine, const std::string& command);
    // The output of a shell command inside the machine (empty when it failed).
    std::string Output(const std::string& machine, const std::string& command);
    // Forwards IPv4 and IPv6 between its devices.
    bool Forwarding(const std::string& machine);
    // Loads an nftables ruleset (the text of `nft -f`) into the machine.
    bool Firewall(const std::string& machine, const std::string& ruleset);
    // Gives the machine's programs (those run under Prefix) this name server:
    // /etc/netns/NAMESPACE/resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf.
    bool Nameserver(const std::string& machine, const std::string& address);
    // Waits, bounded, until no IPv6 address of any machine is tentative; whether that happened.
    bool Settle(std::chrono::milliseconds wait);

    // `ip netns exec NAMESPACE`, to put in front of a program.
    std::vector<std::string> Prefix(const std::string& machine) const;
    // Runs `f` on a thread inside the machine (see InsideNamespace).
    bool Inside(const std::string& machine, const std::function<void()>& f);
    const std::string& Namespace(const std::string& machine) const;

  private:
    bool Step(const std::string& command);

    std::string base_;
    std::map<std::string, std::string> namespaces_;  // machine -> namespace
    std::vector<std::string> made_;                  // namespaces, in the order made
    std::vector<std::string> resolverDirs_;
    bool madeEtcNetns_ = false;
    std::map<std::string, int> ports_;  // switch -> ports made
    std::string error_;
};

}  // namespace parlix::robust
