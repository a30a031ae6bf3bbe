#include "tests/cli/cli_participant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace parlix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The service's port when none is set; left to whoever runs a session by hand.
constexpr std::uint16_t kDefaultSessionPort = 29170;

// Binds 127.0.0.1:port with the given socket type; returns the port bound, 0 on failure.
std::uint16_t BindLoopback(int type, std::uint16_t port, int& fd) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The launcher's program, or parlix-cli itself without one.
std::string FirstProgram(const std::vector<std::string>& launcher) {
    return launcher.empty() ? CliParticipant::Program() : launcher.front();
}

// The launcher's arguments, then parlix-cli and its own.
std::vector<std::string> AllArguments(const std::vector<std::string>& launcher,
                                      const std::vector<std::string>& arguments) {
    if (launcher.empty()) {
        return arguments;
    }
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(CliParticipant::Program());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
    // Below the kernel's ephemeral range (32768 and up by default), so that no outgoing connection
    // of a test running alongside can take the port between this check and the host's bind.
    constexpr std::uint16_t kLowest = 20000;
    constexpr std::uint16_t kHighest = 32000;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, kHighest);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (port == kDefaultSessionPort) {
            continue;
        }
        int udp = -1;
        int tcp = -1;
        const bool bothFree = BindLoopback(SOCK_DGRAM, port, udp) == port &&
                              BindLoopback(SOCK_STREAM, port, tcp) == port;
        if (udp >= 0) {
            close(udp);
        }
        if (tcp >= 0) {
            close(tcp);
        }
        if (bothFree) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

std::map<std::string, std::string> LoopbackSession(std::uint16_t port) {
    return {{"PARLIX_PORT", std::to_string(port)},
            {"PARLIX_SEARCH", "127.0.0.1"},
            {"PARLIX_BIND", "127.0.0.1"}};
}

EventMatch Event(const std::string& name, const Json& fields) {
    return [name, fields](const Json& event) {
        if (!event.is_object() || event.value("event", "") != name) {
            return false;
        }
        for (const auto& [key, value] : fields.items()) {
            if (!event.contains(key) || event[key] != value) {
                return false;
            }
        }
        return true;
    };
}

std::string CliParticipant::Program() {
    return PARLIX_CLI_PATH;
}

CliParticipant::CliParticipant(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& launcher)
    : process_(FirstProgram(launcher), AllArguments(launcher, arguments), environment) {}

bool CliParticipant::ReadOne(std::chrono::milliseconds wait) {
    const std::optional<std::string> line = process_.ReadLine(wait);
    if (!line) {
        return false;
    }
    Json event = Json::parse(*line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        ADD_FAILURE() << "parlix-cli wrote a line that is not an event: " << *line;
        return true;
    }
    events_.push_back(std::move(event));
    return true;
}

std::optional<Json> CliParticipant::WaitFor(const EventMatch& match,
                                            std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::size_t checked = 0;
    while (true) {
        for (; checked < events_.size(); ++checked) {
            if (match(events_[checked])) {
                return events_[checked];
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !ReadOne(left)) {
            return std::nullopt;
        }
    }
}

void CliParticipant::ReadFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !ReadOne(left)) {
            return;
        }
    }
}

bool CliParticipant::Saw(const EventMatch& match) const {
    for (const Json& event : events_) {
        if (match(event)) {
            return true;
        }
    }
    return false;
}

}  // namespace parlix::testing
