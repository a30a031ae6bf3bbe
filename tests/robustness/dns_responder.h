// A name server for one name, on UDP port 53 of one address inside a machine of a Lan: it
// answers A and AAAA queries for that name, with no answer for its other types and NXDOMAIN for
// every other name. It drops the first query of each (name, type), as a lossy path or a slow
// upstream server would, so that only a resolver that asks again in good time gets an answer.
// Serves on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tests/robustness/lan.h"

namespace parlix::robust {

class DnsResponder {
  public:
    // `ipv4` and `ipv6` are the name's addresses (either may be empty: no such record).
    DnsResponder(Lan& lan, const std::string& machine, const std::string& address, std::string name,
                 std::string ipv4, std::string ipv6);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Queries received for the name, by type ("A", "AAAA", or the type's number), dropped ones
    // included.
    std::map<std::string, int> Queries();

  private:
    void Serve(std::stop_token stop);
    // The reply to one query, or empty to send none.
    std::string Answer(const std::string& query);

    std::string name_, ipv4_, ipv6_;
    int fd_ = -1;
    std::mutex mutex_;
    std::map<std::pair<std::string, int>, int> seen_;  // (name, type) -> queries
    std::jthread server_;
};

}  // namespace parlix::robust
