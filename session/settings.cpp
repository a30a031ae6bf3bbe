/*
 * Builds a Settings value from PARLIX_* environment variables, checking each one's form as it
 * goes. ReadSettings takes the variables in a fixed order, and the first malformed one ends the
 * read with an error line naming the variable, its value and what was expected. An unset or empty
 * variable leaves its member at its initial value, except the search, which then reads as
 * localhost,lan. The small parsers at the top signal a bad value with an empty optional, and
 * ReadSettings turns that into the message. ReportSettingsError prints it for the caller.
 */
#include "session/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace parlix::session {
namespace {

// Strips only spaces and tabs, so a stray carriage return or newline stays and fails the later
// checks. The result points into the caller's text and must not outlive it.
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
    // The number must use up the whole trimmed text: for "80x" from_chars stops at the x, so end
    // falls short and the value is refused. Overflow shows up in ec, and a leading plus sign is
    // refused too.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
    // Parsed as unsigned and narrowed only after the range check, so 65537 is refused instead of
    // wrapping to port 1.
    auto v = ParseNumber<unsigned>(s);
    if (!v || *v < 1 || *v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

// Looks at length and characters only, not at the form of a name or address. The colon and percent
// sign are let through for IPv6 addresses and their zones.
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

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::optional<std::vector<SearchTarget>> ParseSearch(const std::string& value) {
    std::vector<SearchTarget> out;
    std::string_view rest = value;
    while (true) {
        auto comma = rest.find(',');
        // Without a comma, substr(0, npos) takes all that is left. An empty entry fails the whole
        // list, so "a,,b" and a trailing comma as in "a," are both refused.
        std::string_view entry = Trim(rest.substr(0, comma));
        if (entry.empty()) {
            return std::nullopt;
        }
        SearchTarget t;
        // The pin comes off first, so the host forms below never see it. "lan" can't carry one,
        // and neither can an empty host.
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
            // For "[::1]:80" close is 4, the host is the three characters "::1" and what follows
            // is ":80". "[]" gives an empty host, which the character check below refuses.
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
            // Exactly one colon means a port follows. "fe80::1" has two and is taken whole as an
            // address, so an IPv6 address needs brackets to carry a port.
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

SettingsResult ReadSettings() {
    SettingsResult r;
    Settings s;
    // Returns a copy of r with only the error filled in; its settings stay empty, which marks the
    // failure.
    auto fail = [&](const char* name, const char* value, const char* want) {
        r.error = std::string("parlix: ") + name + "=\"" + value + "\" is not " + want;
        return r;
    };
    const char* search = Env("PARLIX_SEARCH");
    auto targets = ParseSearch(search ? search : "localhost,lan");
    // The built-in text parses, so a failure here means the variable was set and `search` is not
    // null when the message is built from it.
    if (!targets) {
        return fail("PARLIX_SEARCH", search,
                    "a comma-separated list of host, host:port or lan, where a host may end in "
                    "#FINGERPRINT (64 hex digits)");
    }
    s.search = std::move(*targets);
    if (const char* v = Env("PARLIX_PORT")) {
        auto port = ParsePort(v);
        if (!port) {
            return fail("PARLIX_PORT", v, "a port number (1-65535)");
        }
        s.port = *port;
    }
    if (const char* v = Env("PARLIX_BIND")) {
        std::string_view b = Trim(v);
        // A front bracket and a back bracket are two different characters, so the size is at least
        // 2 and the subtraction can't wrap.
        if (!b.empty() && b.front() == '[' && b.back() == ']') {
            b = b.substr(1, b.size() - 2);
        }
        // An IPv6 address may carry a zone, by number or by interface name (fe80::1%eth0).
        std::string_view address = b.substr(0, b.find('%'));
        std::string_view zone = address.size() < b.size() ? b.substr(address.size() + 1) : "";
        // Either there is no percent sign, or a zone of 1 to 15 allowed characters follows it.
        // "fe80::1%eth0" splits into "fe80::1" and "eth0"; "fe80::1%" leaves an empty zone and
        // fails.
        bool zoneOk = address.size() == b.size() ||
                      (!zone.empty() && zone.size() < 16 &&
                       zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_.-") == zone.npos);
        // The address part may hold only hex digits, dots and colons, so "localhost" is refused at
        // its first letter. A value of blanks fails in ValidHostChars.
        if (!ValidHostChars(b) || address.empty() || !zoneOk ||
            address.find_first_not_of("0123456789abcdefABCDEF.:") != address.npos) {
            return fail("PARLIX_BIND", v, "an IPv4 or IPv6 address");
        }
        s.bind = std::string(b);
    }
    // Each row points straight into the local `s`. `least` is both the lower bound and the choice
    // of wording for the error.
    struct Count {
        const char* name;
        unsigned* target;
        unsigned least;
    } counts[] = {{"PARLIX_CONNECTIONS_PER_ADDRESS", &s.connectionsPerAddress, 0},
                  {"PARLIX_HANDSHAKE_LIMIT", &s.handshakeLimit, 1},
                  {"PARLIX_PLAYERS_PER_CONNECTION", &s.playersPerConnection, 0},
                  {"PARLIX_CONNECTIONS_PER_48", &s.connectionsPer48, 0},
                  {"PARLIX_PLAYERS_PER_48", &s.playersPer48, 0}};
    for (auto& c : counts) {
        if (const char* v = Env(c.name)) {
            auto n = ParseNumber<unsigned>(v);
            if (!n || *n < c.least) {
                return fail(
                    c.name, v,
                    c.least ? "a whole number of at least 1" : "a whole number (0: unlimited)");
            }
            *c.target = *n;
        }
    }
    struct Rate {
        const char* name;
        double* target;
    } rates[] = {{"PARLIX_DISCOVERY_RATE", &s.discoveryRate},
                 {"PARLIX_JOIN_RATE", &s.joinRate},
                 {"PARLIX_REQUEST_RATE", &s.requestRate},
                 {"PARLIX_CHAT_RATE", &s.chatRate},
                 {"PARLIX_FANOUT_BUDGET", &s.fanOutBudget},
                 {"PARLIX_JOIN_RATE_PER_48", &s.joinRatePer48},
                 {"PARLIX_FANOUT_BUDGET_PER_48", &s.fanOutBudgetPer48},
                 {"PARLIX_CONNECTION_RATE", &s.connectionRate},
                 {"PARLIX_CONNECTION_RATE_PER_48", &s.connectionRatePer48},
                 {"PARLIX_INPUT_RATE", &s.inputRate}};
    for (auto& c : rates) {
        if (const char* v = Env(c.name)) {
            // Read as a whole number although the target is a double, so "2.5" is refused.
            auto n = ParseNumber<unsigned>(v);
            if (!n) {
                return fail(c.name, v, "a whole number per second (0: unlimited)");
            }
            *c.target = *n;
        }
    }
    struct Size {
        const char* name;
        std::size_t* target;
    } sizes[] = {{"PARLIX_BACKLOG_LIMIT", &s.backlogLimit},
                 {"PARLIX_TOTAL_BACKLOG_LIMIT", &s.totalBacklogLimit},
                 {"PARLIX_QUEUE_LIMIT", &s.queueLimit}};
    for (auto& c : sizes) {
        if (const char* v = Env(c.name)) {
            auto n = ParseNumber<std::size_t>(v);
            if (!n || *n < 4096) {
                return fail(c.name, v, "a number of bytes of at least 4096");
            }
            *c.target = *n;
        }
    }
    // Read as given; the host checks them when it opens a session (a joiner has no use for them).
    if (const char* v = Env("PARLIX_TLS_KEY")) {
        s.tlsKey = std::string(Trim(v));
    }
    if (const char* v = Env("PARLIX_TLS_CERT")) {
        s.tlsCert = std::string(Trim(v));
    }
    // Reached only when every variable passed, so a result holds either settings or an error.
    r.settings = std::move(s);
    return r;
}

bool ReportSettingsError(const SettingsResult& r) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return false;
}

}  // namespace parlix::session
