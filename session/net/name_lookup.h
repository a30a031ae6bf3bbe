// A host name looked up off the network thread, IPv4 and IPv6 each on its own (one family's
// answer is used as soon as it comes), each asked again while unanswered: the system resolver
// waits seconds before it repeats a lost query, longer than a whole search may take.
// Start and Cancel from any one thread; the sink runs on a lookup thread of its own.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlix::session {

// When each family's query is made again while no answer has come.
inline constexpr std::chrono::milliseconds kLookupAttempts[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(400), std::chrono::milliseconds(1200),
    std::chrono::milliseconds(2500)};

class NameLookup : public std::enable_shared_from_this<NameLookup> {
  public:
    // One family's outcome: its addresses, or why there are none.
    struct Result {
        bool v6 = false;
        std::vector<asio::ip::address> addresses;
        std::string error;
    };
    using Sink = std::function<void(Result)>;

    static std::shared_ptr<NameLookup> Start(std::string name, Sink sink);
    // After it returns the sink is not called again (lookups still under way end by themselves).
    void Cancel();

    explicit NameLookup(std::string name, Sink sink);

  private:
    void Attempt(int family, std::chrono::milliseconds after);

    std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Sink sink_;
    bool done_[2] = {false, false};
    int failed_[2] = {0, 0};
};

}  // namespace parlix::session
