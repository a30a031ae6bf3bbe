/*
 * Runs a host and its participants as processes on a private network, has them chat on a
 * timetable, and compares what was heard with what was said. Start builds the machines, launches
 * the processes and records in the baselines how many events each chatter has printed by then;
 * Check, Disturbances and Since throw for a chatter without a baseline, so Start must succeed
 * first. Chat is the loop that makes chatters speak and reads their output, and AwaitLastLines
 * goes on reading once nobody speaks. Check then works only on the events and lines already
 * collected.
 */
#include "tests/robustness/roaming_session.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace parlix::robust {
namespace {

using parlix::testing::Event;
using namespace std::chrono_literals;

// A search that finds nothing takes 5 s; a join after it, a moment.
constexpr auto kJoinWait = 20s;
// The pause between two rounds of reading in Chat and AwaitLastLines; a line can be said, or a
// condition noticed, about this much late.
constexpr auto kTick = 10ms;

// The link's own events, link_lost and link_resumed, are left out, so a chatter whose link broke
// is not reported for them; Since finds those.
const std::set<std::string> kDisturbing = {"player_created", "player_destroyed",
                                           "added_to_group", "removed_from_group",
                                           "session_lost",   "error"};

}  // namespace

RoamingSession::RoamingSession(Options options) : options_(std::move(options)), lan_("pt-") {}

RoamingSession::~RoamingSession() {
    // Processes before the namespaces they run in; a stopped one is killed as it is.
    chatters_.clear();
}

std::string RoamingSession::Machine(int i) {
    return i == 0 ? "host" : "p" + std::to_string(i);
}

// Keeps only the first failure, with the LAN's own message if it has one, and returns false so
// that a caller can fail and return in one statement.
bool RoamingSession::Fail(const std::string& why) {
    if (error_.empty()) {
        error_ = why + (lan_.Error().empty() ? "" : ": " + lan_.Error());
    }
    return false;
}

// The host's extra settings go to machine 0 alone: a PARLIX_RESUME_WINDOW given there never
// reaches a participant's environment.
RoamingSession::Settings RoamingSession::Environment(int i) const {
    // Every setting not given is the program's default, whatever the test's environment holds;
    // an empty search is the LAN's broadcast, inside this test's namespaces only.
    Settings s = i == 0 ? options_.host : Settings{};
    for (const char* name : {"PARLIX_SEARCH", "PARLIX_BIND", "PARLIX_PORT"}) {
        s.try_emplace(name, "");
    }
    if (auto it = options_.search.find(i); it != options_.search.end()) {
        // Assigned, not emplaced: the loop above has already put the key there, and try_emplace
        // would leave its empty value.
        s["PARLIX_SEARCH"] = it->second;
    }
    return s;
}

bool RoamingSession::Start() {
    if (!lan_.Switch("switch")) {
        return Fail("cannot make the switch");
    }
    for (int i = 0; i <= options_.participants; ++i) {
        const std::string m = Machine(i);
        if (!lan_.Machine(m) || !lan_.Plug(m, "lan0", "switch") ||
            !lan_.Ip(m, "addr add " + Ipv4(i) + "/24 brd + dev lan0") ||
            !lan_.Ip(m, "addr add " + Ipv6(i) + "/64 nodad dev lan0")) {
            return Fail("cannot make machine " + m);
        }
    }
    if (!lan_.Settle(3s)) {
        return Fail("IPv6 addresses stayed tentative");
    }
    // The host has to go in first: Host() takes the front, and Participant(i) relies on chatter i
    // sitting at index i.
    chatters_.push_back(
        std::make_unique<CliChatter>("Admin", std::vector<std::string>{"host", "--name", "Admin"},
                                     Environment(0), lan_.Prefix("host")));
    if (!Host().WaitFor(Event("joined"), kJoinWait)) {
        return Fail("the host did not start: " + Host().ErrorOutput());
    }
    for (int i = 1; i <= options_.participants; ++i) {
        const std::string name = "P" + std::to_string(i);
        chatters_.push_back(
            std::make_unique<CliChatter>(name, std::vector<std::string>{"join", "--name", name},
                                         Environment(i), lan_.Prefix(Machine(i))));
        auto joined = chatters_.back()->WaitFor(Event("joined"), kJoinWait);
        if (!joined) {
            return Fail(name + " did not join: " + chatters_.back()->ErrorOutput());
        }
        // Everyone, the newcomer too, hears the newcomer enter the channel, the join's last
        // announcement, before the next one comes.
        const Json player = joined->event.value("player", Json());
        // For the second participant this waits on the host, P1 and P2. Matching the player from
        // its own joined event keeps an earlier newcomer's announcement from counting.
        for (int k = 0; k <= i; ++k) {
            if (!Participant(k).WaitFor(Event("added_to_group", {{"player", player}}), kJoinWait)) {
                return Fail(Participant(k).Name() + " never heard " + name + " join");
            }
        }
    }
    // Reads what is left of the joining before the baselines are taken, since any event collected
    // after them counts as part of the test.
    DrainAll();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < chatters_.size(); ++i) {
        baseline_[chatters_[i]->Name()] = chatters_[i]->Events().size();
        // Spreads the first lines over one interval: with four chatters and 500 ms they fall due
        // at 0, 125, 250 and 375 ms, so they don't all speak at once.
        nextLine_.push_back(now + options_.interval * static_cast<long>(i) /
                                      static_cast<long>(chatters_.size()));
    }
    return true;
}

void RoamingSession::DrainAll() {
    for (auto& c : chatters_) {
        c->Drain();
    }
}

bool RoamingSession::Chat(std::chrono::milliseconds span, const std::function<bool()>& done) {
    const auto until = Clock::now() + span;
    while (true) {
        DrainAll();
        // Asked before the deadline is looked at, so even a span of zero reads the output and
        // tests the condition once.
        if (done && done()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= until) {
            // Time is up: that is a success when there was no condition to wait for, and a failure
            // when there was.
            return !done;
        }
        for (std::size_t i = 0; i < chatters_.size(); ++i) {
            if (now < nextLine_[i]) {
                continue;
            }
            // A stopped laptop says nothing; it speaks again on its own schedule.
            if (!chatters_[i]->Stopped()) {
                chatters_[i]->SayNext();
            }
            // Counts from the due time, not from now, so small delays don't add up. Due at 1000 ms
            // and reached at 1010, the next is 1500; reached at 1700, 1500 is already past, so it
            // becomes 2200 and the missed turns are dropped instead of said in a burst.
            nextLine_[i] += options_.interval;
            if (nextLine_[i] < now) {
                nextLine_[i] = now + options_.interval;
            }
        }
        std::this_thread::sleep_for(kTick);
    }
}

bool RoamingSession::AwaitLastLines(std::chrono::milliseconds wait,
                                    const std::set<std::string>& gone) {
    // Both maps outlive the rounds, so each event is examined once however long the wait lasts.
    std::map<std::string, std::set<std::string>> heard;  // receiver -> chat texts
    std::map<std::string, std::size_t> read;             // receiver -> events looked at
    const auto until = Clock::now() + wait;
    while (true) {
        DrainAll();
        bool all = true;
        for (auto& r : chatters_) {
            if (gone.count(r->Name())) {
                continue;
            }
            auto& texts = heard[r->Name()];
            // The index is a reference into the map: advancing it is what remembers the place for
            // the next round.
            for (std::size_t& i = read[r->Name()]; i < r->Events().size(); ++i) {
                const Json& e = r->Events()[i].event;
                if (e.value("event", "") == "chat" && e.contains("text") && e["text"].is_string()) {
                    texts.insert(e["text"].get<std::string>());
                }
            }
            for (auto& s : chatters_) {
                // A sender that has said nothing has no last line, and back() on its empty list
                // would be undefined.
                if (s == r || gone.count(s->Name()) || s->Lines().empty()) {
                    continue;
                }
                // Only the last line is looked for; one lost before it doesn't hold up the wait
                // and is left for Check to report.
                all = all && texts.count(s->Lines().back().text) > 0;
            }
        }
        if (all) {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(kTick);
    }
}

Tally RoamingSession::Check(const std::set<std::string>& gone) const {
    Tally t;
    for (auto& s : chatters_) {
        // Counts the lines of those in `gone` too, while deliveries leave them out. With four
        // chatters, nobody gone and 10 lines each, 40 are said and 120 delivered.
        t.said += static_cast<long>(s->Lines().size());
    }
    for (auto& r : chatters_) {
        if (gone.count(r->Name())) {
            continue;
        }
        std::map<std::string, std::vector<std::size_t>> got;  // sender -> numbers, as heard
        const auto& events = r->Events();
        for (std::size_t i = baseline_.at(r->Name()); i < events.size(); ++i) {
            const Json& e = events[i].event;
            if (e.value("event", "") != "chat" || !e.contains("text") || !e["text"].is_string()) {
                continue;
            }
            const std::string text = e["text"].get<std::string>();
            auto line = CliChatter::ParseLine(text);
            if (!line) {
                t.faults.push_back(r->Name() + " heard a line nobody said: " + text);
                continue;
            }
            got[line->first].push_back(line->second);
        }
        for (auto& s : chatters_) {
            if (s == r || gone.count(s->Name())) {
                continue;
            }
            // A sender never heard gets an empty list here, so all its lines come out as missing
            // below.
            const std::vector<std::size_t>& numbers = got[s->Name()];
            const std::size_t said = s->Lines().size();
            std::vector<int> times(said, 0);
            std::size_t expected = 0;
            for (std::size_t n : numbers) {
                // Must come before the count below, which uses the number as an index into
                // `times`.
                if (n >= said) {
                    t.faults.push_back(r->Name() + " heard " + CliChatter::LineText(s->Name(), n) +
                                       ", never said");
                    continue;
                }
                if (++times[n] > 1) {
                    ++t.duplicates;
                    t.faults.push_back(r->Name() + " heard " + CliChatter::LineText(s->Name(), n) +
                                       " again");
                    // A repeat leaves `expected` alone, so it is reported once and not as a break
                    // in the order as well.
                    continue;
                }
                ++t.delivered;
                if (n != expected) {
                    t.faults.push_back(r->Name() + " heard " + CliChatter::LineText(s->Name(), n) +
                                       " where " + CliChatter::LineText(s->Name(), expected) +
                                       " was due");
                }
                // Goes on from the line just heard, so a single loss gives one order fault: 0, 1,
                // 3, 4 complains only at 3, and 2 is then reported missing. Two swapped lines give
                // three: in 0, 1, 3, 2, 4 the 3, the 2 and the 4 each differ from what was due.
                expected = n + 1;
            }
            const long missing = std::count(times.begin(), times.end(), 0);
            if (missing > 0) {
                auto first = std::find(times.begin(), times.end(), 0) - times.begin();
                t.faults.push_back(r->Name() + " never heard " + std::to_string(missing) +
                                   " of the lines of " + s->Name() + ", the first " +
                                   CliChatter::LineText(s->Name(), first));
            }
        }
    }
    return t;
}

std::vector<std::string> RoamingSession::Disturbances(const std::string& who) const {
    std::vector<std::string> out;
    const CliChatter& c = ByName(who);
    for (std::size_t i = baseline_.at(who); i < c.Events().size(); ++i) {
        const Json& e = c.Events()[i].event;
        if (kDisturbing.count(e.value("event", ""))) {
            out.push_back(who + ": " + e.dump());
        }
    }
    return out;
}

std::optional<CliChatter::Heard> RoamingSession::Since(const std::string& who,
                                                       const std::string& name) const {
    return ByName(who).Find(Event(name), baseline_.at(who));
}

long RoamingSession::SaidBetween(Clock::time_point from, Clock::time_point to) const {
    long n = 0;
    for (auto& c : chatters_) {
        for (const auto& l : c->Lines()) {
            // The comparison adds 0 or 1. With the end left out, a line said exactly where two
            // adjoining spans meet is counted in one of them only.
            n += l.at >= from && l.at < to;
        }
    }
    return n;
}

std::string RoamingSession::ErrorOutputs() {
    std::string out;
    for (auto& c : chatters_) {
        out += "\n" + c->Name() + " wrote:\n" + c->ErrorOutput();
    }
    return out;
}

CliChatter& RoamingSession::ByName(const std::string& name) {
    // as_const picks the const overload, without which this would call itself; casting the const
    // away is sound because the chatters themselves are not const.
    return const_cast<CliChatter&>(std::as_const(*this).ByName(name));
}

const CliChatter& RoamingSession::ByName(const std::string& name) const {
    for (auto& c : chatters_) {
        if (c->Name() == name) {
            return *c;
        }
    }
    throw std::out_of_range("no chatter named " + name);
}

}  // namespace parlix::robust
