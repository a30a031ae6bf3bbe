// The table of settings read as a whole: unset settings give the defaults a Settings value starts
// with, each entry writes a field of its own, a malformed value gives one line that names it and
// says what it should be, and that line reaches standard error through the diagnostic log, after
// the reports made before it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/base/diagnostic_log.h"
#include "session/settings/settings.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;

using Values = std::map<std::string, std::string>;

session::SettingsResult ReadFrom(const Values& values) {
    return session::ReadSettings([&](const char* name) -> const char* {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    });
}

TEST(SettingsTable, EachSettingIsListedOnceWithADefaultAMeaningAndAReader) {
    std::set<std::string> names;
    for (const auto& s : session::SettingsTable()) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(names.insert(s.name).second) << "listed twice";
        EXPECT_EQ(std::string_view(s.name).substr(0, 7), "PARLIX_");
        EXPECT_NE(s.defaultValue.empty(), s.defaultWords.empty())
            << "a default is either a value or words";
        EXPECT_FALSE(s.meaning.empty());
        EXPECT_NE(s.read, nullptr);
    }
}

TEST(SettingsTable, UnsetOrEmptySettingsReadAsTheDefaultsOfASettingsValue) {
    Values empty;
    for (const auto& s : session::SettingsTable()) {
        empty[s.name] = "";
    }
    for (const Values& values : {Values{}, empty}) {
        session::SettingsResult r = ReadFrom(values);
        ASSERT_TRUE(r.settings) << r.error;
        // The search alone is not a Settings value's own: one made in code searches nowhere
        // unasked.
        ASSERT_EQ(r.settings->search.size(), 2u);
        EXPECT_EQ(r.settings->search[0].host, "localhost");
        EXPECT_EQ(r.settings->search[0].port, 0);
        EXPECT_TRUE(r.settings->search[1].lan);
        session::Settings plain;
        plain.search = r.settings->search;
        EXPECT_TRUE(*r.settings == plain) << "a default in the table differs from the struct's";
    }
}

TEST(SettingsTable, EachSettingWritesAFieldOfItsOwn) {
    const Values otherThanNumbers = {{"PARLIX_SEARCH", "127.0.0.1:4097"},
                                     {"PARLIX_BIND", "127.0.0.1"},
                                     {"PARLIX_TLS_KEY", "/key.pem"},
                                     {"PARLIX_TLS_CERT", "/cert.pem"}};
    const session::Settings defaults = *ReadFrom({}).settings;
    std::vector<std::pair<std::string, session::Settings>> read;
    for (const auto& s : session::SettingsTable()) {
        auto other = otherThanNumbers.find(s.name);
        // 4097: a port, a count, a rate and a size alike.
        const std::string value = other == otherThanNumbers.end() ? "4097" : other->second;
        session::SettingsResult r = ReadFrom({{s.name, value}});
        ASSERT_TRUE(r.settings) << r.error;
        EXPECT_FALSE(*r.settings == defaults) << s.name << "=" << value << " changed nothing";
        for (const auto& [name, earlier] : read) {
            EXPECT_FALSE(*r.settings == earlier) << s.name << " and " << name << " set one field";
        }
        read.emplace_back(s.name, *r.settings);
    }
}

TEST(SettingsTable, AMalformedValueGivesOneLineNamingItAndWhatItShouldBe) {
    struct Case {
        Values values;
        std::string line;
    } cases[] = {
        {{{"PARLIX_SEARCH", "127.0.0.1,,lan"}},
         "parlix: PARLIX_SEARCH=\"127.0.0.1,,lan\" is not a comma-separated list of host, "
         "host:port or lan, where a host may end in #FINGERPRINT (64 hex digits)"},
        {{{"PARLIX_PORT", "0"}}, "parlix: PARLIX_PORT=\"0\" is not a port number (1-65535)"},
        {{{"PARLIX_BIND", "any"}}, "parlix: PARLIX_BIND=\"any\" is not an IPv4 or IPv6 address"},
        {{{"PARLIX_PLAYERS_PER_48", "-1"}},
         "parlix: PARLIX_PLAYERS_PER_48=\"-1\" is not a whole number (0: unlimited)"},
        {{{"PARLIX_HANDSHAKE_LIMIT", "0"}},
         "parlix: PARLIX_HANDSHAKE_LIMIT=\"0\" is not a whole number of at least 1"},
        {{{"PARLIX_CHAT_RATE", "2.5"}},
         "parlix: PARLIX_CHAT_RATE=\"2.5\" is not a whole number per second (0: unlimited)"},
        {{{"PARLIX_QUEUE_LIMIT", " 4095 "}},
         "parlix: PARLIX_QUEUE_LIMIT=\" 4095 \" is not a number of bytes of at least 4096"},
        // Two malformed: the first in the order of reading is the one reported.
        {{{"PARLIX_QUEUE_LIMIT", "1"}, {"PARLIX_PORT", "x"}},
         "parlix: PARLIX_PORT=\"x\" is not a port number (1-65535)"},
    };
    for (const auto& c : cases) {
        session::SettingsResult r = ReadFrom(c.values);
        EXPECT_FALSE(r.settings) << c.line;
        EXPECT_EQ(r.error, c.line);
    }
}

TEST(SettingsTable, AnErrorIsReportedThroughTheLogAfterTheLinesBeforeIt) {
    session::SettingsResult r = ReadFrom({{"PARLIX_PORT", "http"}});
    ASSERT_FALSE(r.settings);
    ::testing::internal::CaptureStderr();
    // Enough lines that a line written past the log would land among them.
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        const std::string line = "parlix: earlier report " + std::to_string(i);
        session::ReportWithoutWaiting(line);
        expected += line + "\n";
    }
    EXPECT_FALSE(session::ReportSettingsError(r));
    expected += r.error + "\n";
    // A loaded machine may keep the log's writer waiting longer than one flush waits.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!session::DiagnosticLog::Standard().Flush(1s) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
}  // namespace parlix::test
