#include "tests/robustness/cli_chatter.h"

#include <gtest/gtest.h>

#include <csignal>

namespace parlix::robust {
namespace {

std::string FirstProgram(const std::vector<std::string>& prefix) {
    return prefix.empty() ? parlix::testing::CliParticipant::Program() : prefix.front();
}

std::vector<std::string> AllArguments(const std::vector<std::string>& prefix,
                                      const std::vector<std::string>& arguments) {
    if (prefix.empty()) {
        return arguments;
    }
    std::vector<std::string> all(prefix.begin() + 1, prefix.end());
    all.push_back(parlix::testing::CliParticipant::Program());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

}  // namespace

CliChatter::CliChatter(std::string name, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::vector<std::string>& prefix)
    : name_(std::move(name)),
      process_(FirstProgram(prefix), AllArguments(prefix, arguments), environment,
               /*ownProcessGroup=*/true) {}

std::string CliChatter::LineText(const std::string& name, std::size_t seq) {
    return name + "#" + std::to_string(seq);
}

std::optional<std::pair<std::string, std::size_t>> CliChatter::ParseLine(const std::string& text) {
    auto hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash + 1 >= text.size()) {
        return std::nullopt;
    }
    std::size_t seq = 0;
    for (std::size_t i = hash + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        seq = seq * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return std::pair{text.substr(0, hash), seq};
}

bool CliChatter::SayNext() {
    std::string text = LineText(name_, said_.size());
    if (!process_.WriteLine("say " + text)) {
        return false;
    }
    said_.push_back({Clock::now(), std::move(text)});
    return true;
}

void CliChatter::Keep(const std::string& line) {
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        ADD_FAILURE() << name_ << " wrote a line that is not an event: " << line;
        return;
    }
    heard_.push_back({Clock::now(), std::move(event)});
}

void CliChatter::Drain() {
    while (auto line = process_.ReadLine(std::chrono::milliseconds(0))) {
        Keep(*line);
    }
}

std::optional<CliChatter::Heard> CliChatter::Find(const EventMatch& match, std::size_t from) const {
    for (std::size_t i = from; i < heard_.size(); ++i) {
        if (match(heard_[i].event)) {
            return heard_[i];
        }
    }
    return std::nullopt;
}

std::optional<CliChatter::Heard> CliChatter::WaitFor(const EventMatch& match,
                                                     std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::size_t checked = 0;
    while (true) {
        if (auto found = Find(match, checked)) {
            return found;
        }
        checked = heard_.size();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        if (auto line = process_.ReadLine(left)) {
            Keep(*line);
        } else if (Clock::now() < deadline) {
            return std::nullopt;  // its output ended
        }
    }
}

void CliChatter::Stop() {
    process_.Signal(SIGSTOP);
    stopped_ = true;
}

void CliChatter::Continue() {
    process_.Signal(SIGCONT);
    stopped_ = false;
}

std::optional<int> CliChatter::Quit(std::chrono::milliseconds wait) {
    if (stopped_) {
        Continue();
    }
    process_.CloseInput();
    // Its last events come before its end: keep them.
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto line = process_.ReadLine(std::min(left, std::chrono::milliseconds(100)))) {
            Keep(*line);
        } else if (auto code = process_.Wait(std::chrono::milliseconds(0))) {
            Drain();
            return code;
        }
    }
    return process_.Wait(std::chrono::milliseconds(0));
}

}  // namespace parlix::robust
