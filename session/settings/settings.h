// The service's settings, read from the environment when a call needs them. Every setting's
// name, default, meaning and reader is one entry of SettingsTable() (settings.cpp); the README,
// the manual pages and packaging/parlix.default list the same, and a test holds them to it. A
// malformed value makes that call fail; the reader returns a one-line explanation.
// Plain values and a constant table: safe from any thread once read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/tls/fingerprint.h"

namespace parlix::session {

inline constexpr std::uint16_t kDefaultPort = 29170;

struct SearchTarget {
    bool lan = false;                // the local networks' broadcast addresses
    std::string host;                // a name or an address (without brackets)
    std::uint16_t port = 0;          // 0: the setting's port
    std::optional<Fingerprint> pin;  // "#" and 64 hex digits: the host's certificate must match

    bool operator==(const SearchTarget&) const = default;
};

// The members' initial values are the table's defaults (a test holds them together), but for
// `search`: a value made in code searches only where it says, never the local network unasked.
struct Settings {
    std::vector<SearchTarget> search;   // PARLIX_SEARCH, read as localhost,lan when unset
    std::uint16_t port = kDefaultPort;  // PARLIX_PORT
    std::string bind;  // PARLIX_BIND, empty: every address (IPv4 and IPv6 where present)
    // The host's limits; 0 lifts any of them but the handshake limit. "Per source": per IPv4
    // address or IPv6 /64, whatever the number of its connections.
    unsigned connectionsPerAddress = 8;  // PARLIX_CONNECTIONS_PER_ADDRESS: per source
    unsigned handshakeLimit = 64;        // PARLIX_HANDSHAKE_LIMIT: connections still joining
                                         // (accepted, no player yet)
    unsigned playersPerConnection = 1;   // PARLIX_PLAYERS_PER_CONNECTION (not the host's own)
    double discoveryRate = 10;           // PARLIX_DISCOVERY_RATE: answers/s per source address
    double connectionRate = 5;           // PARLIX_CONNECTION_RATE: new connections/s per source,
                                         // burst 2 s
    double joinRate = 1;                 // PARLIX_JOIN_RATE: new players/s per source, burst 5
    double requestRate = 10;             // PARLIX_REQUEST_RATE: requests/s per source, burst 4 s
    double chatRate = 10;                // PARLIX_CHAT_RATE: lines/s per source, burst 2 s
    // PARLIX_FANOUT_BUDGET: bytes/s that one source's actions make the host send to others
    // (burst: one second's worth); past it the source's input waits.
    double fanOutBudget = 262144;
    // Above a source: an IPv6 /48 (one site's allocation, 65 536 /64s) outside the host's own
    // networks also counts, with four times a source's allowances by default, so that rotating
    // through /64s gains at most that.
    unsigned connectionsPer48 = 32;      // PARLIX_CONNECTIONS_PER_48
    unsigned playersPer48 = 32;          // PARLIX_PLAYERS_PER_48: places its players take
    double joinRatePer48 = 4;            // PARLIX_JOIN_RATE_PER_48: new players/s, burst 20
    double fanOutBudgetPer48 = 1048576;  // PARLIX_FANOUT_BUDGET_PER_48: bytes/s (burst: 1 s)
    double connectionRatePer48 = 20;  // PARLIX_CONNECTION_RATE_PER_48: new connections/s, burst 2 s
    // PARLIX_INPUT_RATE: what one source may send, in TLS records (one each, and one more per
    // KiB) and frames per second (burst: two seconds' worth); past it its connections wait.
    double inputRate = 1000;
    std::size_t backlogLimit = 1u << 20;  // PARLIX_BACKLOG_LIMIT: unsent bytes per connection
    // PARLIX_TOTAL_BACKLOG_LIMIT: unsent bytes of all connections together (the largest
    // backlogs are dropped first)
    std::size_t totalBacklogLimit = 64u << 20;
    std::size_t queueLimit = 8u << 20;  // PARLIX_QUEUE_LIMIT: bytes of the local message queue
    // PARLIX_RESUME_WINDOW: seconds a host keeps the place of a participant whose link is gone
    // (0: none, the player leaves at once)
    unsigned resumeWindow = 300;
    // PARLIX_TLS_KEY and PARLIX_TLS_CERT: PEM files of the host's identity; both empty, a fresh
    // one each session.
    std::string tlsKey;
    std::string tlsCert;

    bool operator==(const Settings&) const = default;
};

// One setting as the environment names it and the documentation lists it.
struct SettingInfo {
    const char* name;               // the environment variable, PARLIX_...
    std::string_view defaultValue;  // read when the variable is unset or empty; empty: nothing is
    std::string_view defaultWords;  // what unset means where nothing is read (no defaultValue)
    std::string_view meaning;       // one line
    std::string_view expected;      // what a malformed value is not, for its error line
    bool (*read)(std::string_view value, Settings& into);  // false: malformed
};

// Every setting, in the order ReadSettings reads them (the first malformed one is reported).
std::span<const SettingInfo> SettingsTable();

struct SettingsResult {
    std::optional<Settings> settings;
    std::string error;  // one line, set when settings is empty
};

// A variable's value, or null when it is unset.
using SettingLookup = std::function<const char*(const char* name)>;

// Walks the table over the environment, or over `lookup`; an empty value counts as unset.
SettingsResult ReadSettings();
SettingsResult ReadSettings(const SettingLookup& lookup);
// Program thread: reports a settings error (one line) through the diagnostic log, written on
// standard error after the reports before it and before the call returns, and returns false, for
// a call's failure path.
bool ReportSettingsError(const SettingsResult& r);

// Parses one PARLIX_SEARCH value (exposed for tests and the fuzz target).
std::optional<std::vector<SearchTarget>> ParseSearch(const std::string& value);

}  // namespace parlix::session
