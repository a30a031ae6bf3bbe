/*
 * Reads the service's settings by walking one constant table, kSettings, in which each entry pairs
 * a variable's name and default text with the function that parses it. ReadSettings picks the
 * given text or the default, hands it to that function, and the function checks it and stores it
 * in a Settings value under construction. Defaults thus go through the same parsing as values from
 * the environment. The first reader to return false ends the walk, and the entry's own wording
 * completes the error line. The helpers at the top are shared by the readers and ParseSearch.
 */
#include "session/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "session/base/diagnostic_log.h"

namespace parlix::session {
namespace {

// Returns a narrower view of the same characters without copying, so the text behind it has to
// stay alive. Line ends are not trimmed.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
    s = Trim(s);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // All three tests are needed: blank input, a failed or overflowing conversion, and characters
    // left over, as in "10s", where parsing stops before the s.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
    auto v = ParseNumber<unsigned>(s);
    // Zero is refused here, which leaves it free to mean "the setting's port" in a SearchTarget.
    if (!v || *v < 1 || *v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

// A filter on length and characters; "a..b" passes, since the form of the name is not examined.
bool ValidHostChars(std::string_view h) {
    if (h.empty() || h.size() > 253) {
        return false;
    }
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<SearchTarget>> ParseSearch(const std::string& value) {
    std::vector<SearchTarget> out;
    std::string_view rest = value;
    while (true) {
        // `rest` and `entry` are views into `value`, which outlives the loop. Each round takes the
        // text up to the next comma, and the round that finds none is the last.
        auto comma = rest.find(',');
        std::string_view entry = Trim(rest.substr(0, comma));
        if (entry.empty()) {
            return std::nullopt;
        }
        SearchTarget t;
        // Searching from the end splits "host:80#HEX" into "host:80" and its fingerprint. A
        // fingerprint that doesn't parse fails the list, so a mistyped pin is never dropped in
        // silence.
        if (auto hash = entry.rfind('#'); hash != std::string_view::npos) {
            t.pin = ParseFingerprint(entry.substr(hash + 1));
            entry = Trim(entry.substr(0, hash));
            if (!t.pin || entry.empty() || entry == "lan") {
                return std::nullopt;
            }
        }
        if (entry == "lan") {
            t.lan = true;
        } else if (entry.front() == '[') {  // [v6]:port or [v6]
            // The bracket form is tested before colons are counted, because the address inside has
            // colons of its own. After the closing bracket only nothing or a colon and port may
            // follow, so "[::1]80" is refused.
            auto close = entry.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            t.host = std::string(entry.substr(1, close - 1));
            std::string_view after = entry.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') {
                    return std::nullopt;
                }
                auto port = ParsePort(after.substr(1));
                if (!port) {
                    return std::nullopt;
                }
                t.port = *port;
            }
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // host:port
            auto colon = entry.find(':');
            t.host = std::string(entry.substr(0, colon));
            auto port = ParsePort(entry.substr(colon + 1));
            if (!port) {
                return std::nullopt;
            }
            t.port = *port;
        } else {  // a name, an IPv4 address or a bare IPv6 address
            t.host = std::string(entry);
        }
        // Catches what the branches let by, such as the empty host of ":80". A lan entry has no
        // host and is exempt.
        if (!t.lan && !ValidHostChars(t.host)) {
            return std::nullopt;
        }
        out.push_back(std::move(t));
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    return out;
}

namespace {

bool ReadSearch(std::string_view v, Settings& s) {
    // ParseSearch takes a std::string, hence the copy. The parsed targets own their text, so the
    // temporary may go, and s.search is replaced only when the whole list was good.
    auto targets = ParseSearch(std::string(v));
    if (!targets) {
        return false;
    }
    s.search = std::move(*targets);
    return true;
}

bool ReadPort(std::string_view v, Settings& s) {
    auto port = ParsePort(v);
    if (!port) {
        return false;
    }
    s.port = *port;
    return true;
}

bool ReadBind(std::string_view v, Settings& s) {
    std::string_view b = Trim(v);
    // Brackets are accepted but not stored: "[::1]" becomes "::1".
    if (!b.empty() && b.front() == '[' && b.back() == ']') {
        b = b.substr(1, b.size() - 2);
    }
    // An IPv6 address may carry a zone, by number or by interface name (fe80::1%eth0).
    std::string_view address = b.substr(0, b.find('%'));
    std::string_view zone = address.size() < b.size() ? b.substr(address.size() + 1) : "";
    // Equal sizes mean that no percent sign was found. Otherwise the zone must be 1 to 15
    // characters from the list, so a bare trailing percent sign is refused.
    bool zoneOk = address.size() == b.size() ||
                  (!zone.empty() && zone.size() < 16 &&
                   zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_.-") == zone.npos);
    // ValidHostChars covers the zone and the total length, while the last test narrows the address
    // part to hex digits, dots and colons. That keeps out host names such as "localhost".
    if (!ValidHostChars(b) || address.empty() || !zoneOk ||
        address.find_first_not_of("0123456789abcdefABCDEF.:") != address.npos) {
        return false;
    }
    s.bind = std::string(b);
    return true;
}

// The member and its minimum are template arguments because SettingInfo::read is a plain function
// pointer and can't carry state. ReadCount<&Settings::handshakeLimit, 1> is therefore a function
// of its own, and it refuses 0.
template <unsigned Settings::*Field, unsigned Least>
bool ReadCount(std::string_view v, Settings& s) {
    auto n = ParseNumber<unsigned>(v);
    if (!n || *n < Least) {
        return false;
    }
    s.*Field = *n;
    return true;
}

// Rates are whole numbers per second, kept as double for the pacers' arithmetic.
template <double Settings::*Field>
bool ReadRate(std::string_view v, Settings& s) {
    // Parsing as unsigned refuses "0.5" and "-1". Any unsigned value of 32 bits fits a double
    // exactly.
    auto n = ParseNumber<unsigned>(v);
    if (!n) {
        return false;
    }
    s.*Field = *n;
    return true;
}

// Sizes have a floor of 4096 bytes and, unlike the counts and rates, no 0 for unlimited.
template <std::size_t Settings::*Field>
bool ReadSize(std::string_view v, Settings& s) {
    auto n = ParseNumber<std::size_t>(v);
    if (!n || *n < 4096) {
        return false;
    }
    s.*Field = *n;
    return true;
}

// Read as given; the host checks them when it opens a session (a joiner has no use for them).
template <std::string Settings::*Field>
bool ReadPath(std::string_view v, Settings& s) {
    // This reader can't fail, which is why the entries that use it leave `expected` empty.
    s.*Field = std::string(Trim(v));
    return true;
}

// These phrases finish the error line after "is not", so they must read on from it:
// PARLIX_JOIN_RATE="x" is not a whole number per second (0: unlimited).
constexpr std::string_view kUnlimitedCount = "a whole number (0: unlimited)";
constexpr std::string_view kPositiveCount = "a whole number of at least 1";
constexpr std::string_view kRate = "a whole number per second (0: unlimited)";
constexpr std::string_view kBytes = "a number of bytes of at least 4096";
// Not part of an error line: it fills defaultWords for the two TLS entries, which have no default
// text.
constexpr std::string_view kFreshIdentity = "a fresh identity per session";

// The order is the order of reading; the documentation may list them otherwise.
constexpr SettingInfo kSettings[] = {
    {"PARLIX_SEARCH", "localhost,lan", "", "where a client looks for sessions",
     "a comma-separated list of host, host:port or lan, where a host may end in #FINGERPRINT "
     "(64 hex digits)",
     ReadSearch},
    {"PARLIX_PORT", "29170", "",
     "the host's port, for UDP (the search) and TCP (the session); also the port searched where "
     "an entry of PARLIX_SEARCH gives none",
     "a port number (1-65535)", ReadPort},
    {"PARLIX_BIND", "", "every address", "the one address that the host listens on",
     "an IPv4 or IPv6 address", ReadBind},
    {"PARLIX_CONNECTIONS_PER_ADDRESS", "8", "", "a host's connections from one source",
     kUnlimitedCount, ReadCount<&Settings::connectionsPerAddress, 0>},
    {"PARLIX_HANDSHAKE_LIMIT", "64", "",
     "a host's connections still joining, from the accept to the first player", kPositiveCount,
     ReadCount<&Settings::handshakeLimit, 1>},
    {"PARLIX_PLAYERS_PER_CONNECTION", "1", "",
     "players a participant's connection may create (the host's own is not limited)",
     kUnlimitedCount, ReadCount<&Settings::playersPerConnection, 0>},
    {"PARLIX_CONNECTIONS_PER_48", "32", "", "a host's connections from one IPv6 /48",
     kUnlimitedCount, ReadCount<&Settings::connectionsPer48, 0>},
    {"PARLIX_PLAYERS_PER_48", "32", "", "places the players of one IPv6 /48 may take",
     kUnlimitedCount, ReadCount<&Settings::playersPer48, 0>},
    {"PARLIX_DISCOVERY_RATE", "10", "", "a host's discovery answers per second per source address",
     kRate, ReadRate<&Settings::discoveryRate>},
    {"PARLIX_JOIN_RATE", "1", "", "new players per second per source, bursts of 5", kRate,
     ReadRate<&Settings::joinRate>},
    {"PARLIX_REQUEST_RATE", "10", "", "requests per second per source, bursts of 40", kRate,
     ReadRate<&Settings::requestRate>},
    {"PARLIX_CHAT_RATE", "10", "", "chat lines per second per source, bursts of 20", kRate,
     ReadRate<&Settings::chatRate>},
    {"PARLIX_FANOUT_BUDGET", "262144", "",
     "bytes per second that one source's actions make the host send to the others", kRate,
     ReadRate<&Settings::fanOutBudget>},
    {"PARLIX_JOIN_RATE_PER_48", "4", "", "new players per second per IPv6 /48, bursts of 20", kRate,
     ReadRate<&Settings::joinRatePer48>},
    {"PARLIX_FANOUT_BUDGET_PER_48", "1048576", "",
     "bytes per second that one IPv6 /48's actions make the host send to the others", kRate,
     ReadRate<&Settings::fanOutBudgetPer48>},
    {"PARLIX_CONNECTION_RATE", "5", "", "new connections per second per source, bursts of 10",
     kRate, ReadRate<&Settings::connectionRate>},
    {"PARLIX_CONNECTION_RATE_PER_48", "20", "",
     "new connections per second per IPv6 /48, bursts of 40", kRate,
     ReadRate<&Settings::connectionRatePer48>},
    {"PARLIX_INPUT_RATE", "1000", "",
     "what one source may send, in units per second: 1 per TLS record and 1 more per KiB of it, "
     "1 per frame",
     kRate, ReadRate<&Settings::inputRate>},
    {"PARLIX_BACKLOG_LIMIT", "1048576", "",
     "unsent bytes per connection before a peer that does not read is dropped", kBytes,
     ReadSize<&Settings::backlogLimit>},
    {"PARLIX_TOTAL_BACKLOG_LIMIT", "67108864", "",
     "unsent bytes of all connections together; past it the largest backlogs are dropped first",
     kBytes, ReadSize<&Settings::totalBacklogLimit>},
    {"PARLIX_QUEUE_LIMIT", "8388608", "", "bytes of a service object's local message queue", kBytes,
     ReadSize<&Settings::queueLimit>},
    {"PARLIX_RESUME_WINDOW", "300", "",
     "seconds a host keeps the place of a participant whose link is gone, for it to come back "
     "(0: it leaves at once)",
     "a whole number of seconds (0: no resuming)", ReadCount<&Settings::resumeWindow, 0>},
    {"PARLIX_TLS_KEY", "", kFreshIdentity,
     "the host's private key, a PEM file (with PARLIX_TLS_CERT)", "", ReadPath<&Settings::tlsKey>},
    {"PARLIX_TLS_CERT", "", kFreshIdentity,
     "the host's certificate, a PEM file (with PARLIX_TLS_KEY)", "", ReadPath<&Settings::tlsCert>},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const SettingInfo> SettingsTable() {
    return kSettings;
}

SettingsResult ReadSettings() {
    return ReadSettings([](const char* name) { return std::getenv(name); });
}

SettingsResult ReadSettings(const SettingLookup& lookup) {
    SettingsResult r;
    Settings s;
    for (const SettingInfo& setting : kSettings) {
        // The returned text has to last only for this round, since the readers copy what they
        // keep.
        const char* given = lookup(setting.name);
        const bool set = given != nullptr && *given != '\0';
        std::string_view value = set ? std::string_view(given) : setting.defaultValue;
        // With no default text and nothing given, the reader is skipped and the member keeps its
        // initial value. PARLIX_BIND depends on this, as ReadBind refuses empty text.
        if (value.empty()) {
            continue;
        }
        // Readers write into the local `s`, so after a failure the settings read so far are
        // discarded and r.settings stays empty.
        if (!setting.read(value, s)) {
            r.error = std::string("parlix: ") + setting.name + "=\"" + std::string(value) +
                      "\" is not " + std::string(setting.expected);
            return r;
        }
    }
    r.settings = std::move(s);
    return r;
}

// Meant for a result that failed; after a successful read the error text is empty.
bool ReportSettingsError(const SettingsResult& r) {
    ReportAndFlush(r.error);
    return false;
}

}  // namespace parlix::session
