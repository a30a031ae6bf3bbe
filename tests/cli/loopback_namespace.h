// A network namespace of a test's own that holds nothing but its loopback interface, for
// participants that must come from distinct sources: on the machine's loopback every connection
// comes from 127.0.0.1, while in here one may come from 127.0.0.1 and another from ::1. Nothing
// inside reaches the machine's interfaces. Needs root and `ip netns`; deleted again at the end.
// One thread.
#pragma once

#include <string>
#include <vector>

namespace parlix::testing {

class LoopbackNamespace {
  public:
    // Why no namespace can be made here, or empty when one can.
    static std::string Unavailable();

    LoopbackNamespace();
    ~LoopbackNamespace();
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    // The program and arguments that run a program inside, to put in front of its own.
    std::vector<std::string> Launcher() const;

  private:
    std::string name_;
    bool created_ = false;
    bool ok_ = false;
    std::string error_;
};

}  // namespace parlix::testing
