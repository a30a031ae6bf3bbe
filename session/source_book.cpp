/*
 * Keeps one record per source in a map: its open connections, its ban and its pacers. Open finds
 * or makes the record and counts a connection; Close uncounts it and forgets the record once it is
 * idle. A record whose pacers have not refilled stays until Prune finds it idle, so reconnecting
 * wins no fresh allowance.
 */
#include "session/source_book.h"

#include <algorithm>
#include <string>

#include "session/diagnostic_log.h"

namespace parlix::session {
namespace {
// Bursts: a few people behind one router join at once; a person sends a few lines in a row.
constexpr double kJoinBurst = 5;
constexpr double kRequestBurstSeconds = 4;
constexpr double kChatBurstSeconds = 2;
}  // namespace

SourceBook::Source::Source(const Settings& s)
    : joins(s.joinRate, kJoinBurst),
      requests(s.requestRate, s.requestRate * kRequestBurstSeconds),
      chats(s.chatRate, s.chatRate * kChatBurstSeconds),
      fanOut(s.fanOutBudget, s.fanOutBudget) {}

bool SourceBook::Source::Idle() const {
    // A banned source does not count as idle, so neither Close nor Prune can drop its record and
    // lose the ban.
    return connections == 0 && !banned && joins.Full() && requests.Full() && chats.Full() &&
           fanOut.Full();
}

// The cast matters: 30 / 60 in whole numbers is 0, while the rate meant is 0.5 reports a second.
SourceBook::SourceBook(const Settings& settings)
    : settings_(settings),
      reports_(static_cast<double>(kReportsPerInterval) / kReportInterval.count(),
               kReportsPerInterval) {}

asio::ip::address SourceBook::SourceOf(const asio::ip::address& address) {
    if (!address.is_v6()) {
        return address;
    }
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    auto bytes = v6.to_bytes();
    // The first 8 bytes are the /64. Rebuilding from bytes alone also drops any scope id from the
    // key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

SourceBook::Admission SourceBook::Open(const asio::ip::address& source) {
    if (sources_.size() >= pruneAt_) {
        Prune();
    }
    auto [it, added] = sources_.try_emplace(source, settings_);
    Source& s = it->second;
    Admission a = Admission::Admitted;
    if (s.banned) {
        a = Admission::Banned;
    } else if (settings_.connectionsPerAddress != 0 &&
               s.connections >= settings_.connectionsPerAddress) {
        a = Admission::AtLimit;
    }
    if (a != Admission::Admitted) {
        if (s.Idle()) {
            sources_.erase(it);
        }
        return a;
    }
    ++s.connections;
    return a;
}

void SourceBook::Close(const asio::ip::address& source) {
    auto it = sources_.find(source);
    if (it == sources_.end() || it->second.connections == 0) {
        return;
    }
    --it->second.connections;
    if (it->second.Idle()) {
        sources_.erase(it);
    }
}

// Makes the record if there is none, so Ban also holds for a source with nothing open.
SourceBook::Source& SourceBook::At(const asio::ip::address& source) {
    return sources_.try_emplace(source, settings_).first->second;
}

void SourceBook::Ban(const asio::ip::address& source) {
    At(source).banned = true;
}

unsigned SourceBook::Connections(const asio::ip::address& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.connections;
}

// With 1500 sources left the next pruning waits for 3000; with 200 left, for 1024. Doubling keeps
// the full walk rare as the map grows.
void SourceBook::Prune() {
    std::erase_if(sources_, [](const auto& entry) { return entry.second.Idle(); });
    // Sources still owed or open stay; prune again once as many more have come.
    pruneAt_ = std::max<std::size_t>(1024, 2 * sources_.size());
}

void SourceBook::Report(const asio::ip::address& source, SourceReport kind, std::string_view line) {
    auto now = Pacer::Clock::now();
    auto& last = At(source).reported[static_cast<std::size_t>(kind)];
    if (last != Pacer::Clock::time_point{} && now - last < kReportInterval) {
        return;
    }
    // Set before the shared rate is checked, so a report left out there also silences this kind
    // for this source until the interval has passed.
    last = now;
    if (reports_.WaitFor(1).count() > 0) {
        ++leftOut_;
        return;
    }
    reports_.Take(1);
    std::string text = "parlix: ";
    text += line;
    if (leftOut_ > 0) {
        text += " (" + std::to_string(leftOut_) + " earlier reports left out)";
        leftOut_ = 0;
    }
    ReportWithoutWaiting(text);
}

}  // namespace parlix::session
