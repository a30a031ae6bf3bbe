/*
 * Decides whether a connection from an address may open, by pacers, open-connection counts and ban
 * flags kept per source and per IPv6 /48, and limits how often lines about them are logged. Open
 * counts a connection in and Close counts it out, so each admission needs one matching Close.
 * Entries appear on first use and go once they hold nothing worth remembering. Apart from
 * SourceOf, the methods take the address as given, so callers must pass what SourceOf returned or
 * one client gets several entries.
 */
#include "session/host/source_book.h"

#include <algorithm>
#include <string>

#include "session/base/diagnostic_log.h"

namespace parlix::session {
namespace {
// Bursts: a few people behind one router join at once; a person sends a few lines in a row.
constexpr double kJoinBurst = 5;
// Multiplied by the configured rate, unlike kJoinBurst, which is a count: at 10 requests a second
// the burst is 40.
constexpr double kRequestBurstSeconds = 4;
constexpr double kChatBurstSeconds = 2;
// A /48's burst of joins lasts as many seconds as a source's at the default rates.
constexpr double kAggregateJoinBurstSeconds = 5;
// A few people behind one router start their programs at once, and a client that loses its
// link reconnects: ten connections in a row, then the rate.
constexpr double kConnectionBurstSeconds = 2;
constexpr double kInputBurstSeconds = 2;
}  // namespace

SourceBook::Source::Source(const Settings& s)
    : connects(s.connectionRate, s.connectionRate * kConnectionBurstSeconds),
      joins(s.joinRate, kJoinBurst),
      requests(s.requestRate, s.requestRate * kRequestBurstSeconds),
      chats(s.chatRate, s.chatRate * kChatBurstSeconds),
      fanOut(s.fanOutBudget, s.fanOutBudget),
      input(s.inputRate, s.inputRate * kInputBurstSeconds) {}

// True when a new entry would pace and admit just the same, so erasing this one forgets no debt,
// count or ban. The report times are not considered and go with the entry.
bool SourceBook::Source::Idle() const {
    return connections == 0 && !banned && connects.Full() && joins.Full() && requests.Full() &&
           chats.Full() && fanOut.Full() && input.Full();
}

// The join burst never falls below a single source's: a rate of 0.5 gives 2.5, raised to 5, while
// a rate of 4 gives 20.
SourceBook::Aggregate::Aggregate(const Settings& s)
    : connects(s.connectionRatePer48, s.connectionRatePer48 * kConnectionBurstSeconds),
      joins(s.joinRatePer48, std::max(kJoinBurst, s.joinRatePer48 * kAggregateJoinBurstSeconds)),
      fanOut(s.fanOutBudgetPer48, s.fanOutBudgetPer48) {}

bool SourceBook::Aggregate::Idle() const {
    return connections == 0 && players == 0 && !banned && connects.Full() && joins.Full() &&
           fanOut.Full();
}

SourceBook::SourceBook(const Settings& settings)
    : settings_(settings),
      reports_(static_cast<double>(kReportsPerInterval) / kReportInterval.count(),
               kReportsPerInterval) {}

asio::ip::address SourceBook::SourceOf(const asio::ip::address& address) {
    if (!address.is_v6()) {
        return address;
    }
    auto v6 = address.to_v6();
    // Mapped addresses all begin with eight zero bytes, so without this step the masking below
    // would merge every IPv4 client into one source.
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    auto bytes = v6.to_bytes();
    // Keeps the first 8 bytes, the /64, since one host can pick any address within it.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

std::optional<asio::ip::address_v6> SourceBook::AggregateOf(const asio::ip::address& source) {
    if (!source.is_v6() || source.to_v6().is_v4_mapped()) {
        return std::nullopt;
    }
    auto bytes = source.to_v6().to_bytes();
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

SourceBook::Admission SourceBook::Open(const asio::ip::address& source, bool counted) {
    // Pruning must come before the insertion: a new entry is still idle and would be erased while
    // in use.
    if (sources_.size() + aggregates_.size() >= pruneAt_) {
        Prune();
    }
    auto [it, added] = sources_.try_emplace(source, settings_);
    Source& s = it->second;
    if (s.connects.WaitFor().count() > 0) {
        return Admission::TooFast;  // it owes the pacer, so it is remembered
    }
    // Taken before the ban and the limits are checked, so refused attempts also use up the rate.
    s.connects.Take();
    auto key = AggregateOf(source);
    auto above = aggregates_.end();
    if (key) {
        // An uncounted connection only looks the /48 up: a ban on it still applies, but no entry
        // is made and no count or pacer touched.
        above = counted ? aggregates_.try_emplace(*key, settings_).first : aggregates_.find(*key);
    }
    const bool aggregateBanned = above != aggregates_.end() && above->second.banned;
    counted = counted && above != aggregates_.end();
    if (counted) {
        // A site rotating through its /64s gets each a rate of its own: the /48's bounds them all.
        if (above->second.connects.WaitFor().count() > 0) {
            // What the source's own pacer took above is not given back.
            return Admission::AggregateTooFast;  // it owes the pacer, so it is remembered
        }
        above->second.connects.Take();
    }
    Admission a = Admission::Admitted;
    if (s.banned || aggregateBanned) {
        a = Admission::Banned;
    } else if (settings_.connectionsPerAddress != 0 &&
               s.connections >= settings_.connectionsPerAddress) {
        // A limit of 0 means none; with a limit of 4, the fifth connection is refused.
        a = Admission::AtLimit;
    } else if (counted && settings_.connectionsPer48 != 0 &&
               above->second.connections >= settings_.connectionsPer48) {
        a = Admission::AggregateAtLimit;
    }
    if (a != Admission::Admitted) {
        if (s.Idle()) {
            sources_.erase(it);
        }
        if (above != aggregates_.end() && above->second.Idle()) {
            aggregates_.erase(above);
        }
        return a;
    }
    // Only admitted connections are counted, so a refused one must not be passed to Close.
    ++s.connections;
    if (counted) {
        ++above->second.connections;
    }
    return a;
}

// `counted` must be the value given to Open, or the /48's count drifts. The checks for zero keep
// the unsigned counts from wrapping.
void SourceBook::Close(const asio::ip::address& source, bool counted) {
    auto it = sources_.find(source);
    if (it == sources_.end() || it->second.connections == 0) {
        return;
    }
    --it->second.connections;
    if (it->second.Idle()) {
        sources_.erase(it);
    }
    auto key = AggregateOf(source);
    auto above = counted && key ? aggregates_.find(*key) : aggregates_.end();
    if (above == aggregates_.end() || above->second.connections == 0) {
        return;
    }
    --above->second.connections;
    if (above->second.Idle()) {
        aggregates_.erase(above);
    }
}

// The reference holds only until Open, Close or Prune erases the entry.
SourceBook::Source& SourceBook::At(const asio::ip::address& source) {
    return sources_.try_emplace(source, settings_).first->second;
}

// An IPv4 source has no /48 and would land in one shared entry, so the callers here test
// AggregateOf first.
SourceBook::Aggregate& SourceBook::AggregateAt(const asio::ip::address& source) {
    auto key = AggregateOf(source);
    return aggregates_.try_emplace(key.value_or(asio::ip::address_v6{}), settings_).first->second;
}

// Closes nothing by itself: the flag is read at the next Open, and keeps the entry from being
// pruned.
void SourceBook::Ban(const asio::ip::address& source) {
    At(source).banned = true;
}

void SourceBook::BanAggregate(const asio::ip::address& source) {
    if (AggregateOf(source)) {
        AggregateAt(source).banned = true;
    }
}

unsigned SourceBook::Connections(const asio::ip::address& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.connections;
}

unsigned SourceBook::AggregateConnections(const asio::ip::address& source) const {
    auto key = AggregateOf(source);
    auto it = key ? aggregates_.find(*key) : aggregates_.end();
    return it == aggregates_.end() ? 0 : it->second.connections;
}

// With 3000 entries left the next pass comes at 6000, with 100 left at 1024, so the cost of the
// scans stays small per connection.
void SourceBook::Prune() {
    std::erase_if(sources_, [](const auto& entry) { return entry.second.Idle(); });
    std::erase_if(aggregates_, [](const auto& entry) { return entry.second.Idle(); });
    // Sources still owed or open stay; prune again once as many more have come.
    pruneAt_ = std::max<std::size_t>(1024, 2 * (sources_.size() + aggregates_.size()));
}

void SourceBook::Report(const asio::ip::address& source, SourceReport kind, std::string_view line) {
    Write(At(source).reported[static_cast<std::size_t>(kind)], line);
}

void SourceBook::ReportAggregate(const asio::ip::address& source, SourceReport kind,
                                 std::string_view line) {
    if (!AggregateOf(source)) {
        Report(source, kind, line);
        return;
    }
    Write(AggregateAt(source).reported[static_cast<std::size_t>(kind)], line);
}

// `last` belongs to one source or /48 and one kind of report; its zero value means none was
// written yet.
void SourceBook::Write(Pacer::Clock::time_point& last, std::string_view line) {
    auto now = Pacer::Clock::now();
    if (last != Pacer::Clock::time_point{} && now - last < kReportInterval) {
        return;
    }
    // Set even if the overall limit then drops the line, so that source stays quiet for the whole
    // interval.
    last = now;
    if (reports_.WaitFor(1).count() > 0) {
        ++leftOut_;
        return;
    }
    reports_.Take(1);
    std::string text = "parlix: ";
    text += line;
    // Counts only lines dropped by the overall limit, not repeats within a source's interval.
    if (leftOut_ > 0) {
        text += " (" + std::to_string(leftOut_) + " earlier reports left out)";
        leftOut_ = 0;
    }
    ReportWithoutWaiting(text);
}

}  // namespace parlix::session
