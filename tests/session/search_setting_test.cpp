// How a PARLIX_SEARCH value is read into destinations: a host with or without a port, an IPv6
// address in brackets, `lan`, and a pinned fingerprint; and which values are refused whole.
// (limits_test.cpp has the zones and the one-line error of a call.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/settings/settings.h"

namespace parlix::test {
namespace {

// "host:port" for each destination (port 0: the setting's port), "#" and the pin when there is
// one, ", " between them.
std::string Shown(const std::vector<session::SearchTarget>& targets) {
    std::string out;
    for (const auto& t : targets) {
        if (!out.empty()) {
            out += ", ";
        }
        out += t.lan ? "lan" : t.host + ":" + std::to_string(t.port);
        if (t.pin) {
            out += "#" + session::FingerprintHex(*t.pin);
        }
    }
    return out;
}

TEST(Settings, EachSearchEntryIsReadAsAHostAPortAndAPin) {
    const std::string pin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string upperPin = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    struct Case {
        std::string value;
        std::optional<std::string> shown;  // nothing: the whole value is refused
    } cases[] = {
        {"localhost,lan", "localhost:0, lan"},
        {"127.0.0.1:29171", "127.0.0.1:29171"},
        {" 127.0.0.1:29171 ,\tlan ", "127.0.0.1:29171, lan"},
        {"chat.parlix.test:65535", "chat.parlix.test:65535"},
        {"[::1]:29171", "::1:29171"},
        {"[::1]", "::1:0"},
        {"::1", "::1:0"},
        {"127.0.0.1:29171#" + pin, "127.0.0.1:29171#" + pin},
        {"[::1]:29171#" + upperPin, "::1:29171#" + pin},
        {"localhost #" + pin + ",lan", "localhost:0#" + pin + ", lan"},
        {std::string(253, 'a'), std::string(253, 'a') + ":0"},

        {"", std::nullopt},
        {"lan,", std::nullopt},
        {",lan", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:port", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]:0", std::nullopt},
        {"[::1]29171", std::nullopt},
        {"[]", std::nullopt},
        {"lan#" + pin, std::nullopt},
        {"#" + pin, std::nullopt},
        {"localhost#" + pin.substr(1), std::nullopt},
        {"localhost#" + pin + "0", std::nullopt},
        {"localhost#" + pin.substr(1) + "g", std::nullopt},
        {"localhost#", std::nullopt},
        {"a host", std::nullopt},
        {"host/24", std::nullopt},
        {std::string(254, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto targets = session::ParseSearch(c.value);
        if (!c.shown) {
            EXPECT_FALSE(targets) << Shown(*targets);
            continue;
        }
        ASSERT_TRUE(targets);
        EXPECT_EQ(Shown(*targets), *c.shown);
    }
}

}  // namespace
}  // namespace parlix::test
