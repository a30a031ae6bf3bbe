// A host's identity as a participant sees it: the certificate fingerprint that the host prints,
// that its discovery answer carries and that a joiner checks, from a fresh key or from the PEM
// files of PARLIX_TLS_KEY and PARLIX_TLS_CERT; pins in PARLIX_SEARCH; an answer that names
// another certificate than the host presents; and files the host must refuse to open with.
// One table of cases, each run with real parlix-cli processes on loopback.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/wire/wire.h"
#include "tests/cli/cli_participant.h"
#include "tests/cli/host_output.h"
#include "tests/cli/test_certificates.h"
#include "tests/cli/wire_relay.h"

namespace parlix::testing {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

constexpr auto kHour = std::chrono::seconds(3600);
constexpr auto kDay = 24 * kHour;
constexpr int kExitNoSession = 1;
constexpr int kExitRefused = 2;

// The files the host is given.
enum class Files {
    None,                  // a fresh key for the session
    Valid,                 // a key and its certificate, valid now
    Expired,               // valid until yesterday
    NotYetValid,           // valid from tomorrow
    MalformedCertificate,  // a PEM armour around no certificate
    KeyOfAnotherCertificate,
    CertificateAsKey,    // PARLIX_TLS_KEY names the certificate file
    MissingCertificate,  // PARLIX_TLS_CERT names no file
    KeyOnly,
    CertificateOnly,
};

// How the participants search.
enum class Search {
    Plain,               // the host's address
    PinnedLowerCase,     // ...#its fingerprint
    PinnedUpperCase,     // ...#its fingerprint in capitals
    PinnedOther,         // ...#another fingerprint
    AnswerNamesAnother,  // through a stand-in whose answer carries another fingerprint
};

enum class Outcome { Joins, NotListed, CertificateRefused, HostRefuses };

struct IdentityCase {
    const char* name;
    Files files;
    Search search;
    Outcome outcome;
    // On the standard error of the host (HostRefuses) or of the searching participants (the
    // others). $KEY, $CERT, $FINGERPRINT (the host's) and $OTHER (the other one) stand for
    // what the case makes.
    std::vector<std::string> words;
};

std::ostream& operator<<(std::ostream& out, const IdentityCase& c) {
    return out << c.name;
}

// The fingerprint with its first digit changed: a certificate that is not the host's.
std::string OtherFingerprint(std::string hex) {
    hex[0] = hex[0] == '0' ? '1' : '0';
    return hex;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Replace(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [placeholder, value] : values) {
        for (std::size_t at = text.find(placeholder); at != text.npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

// The stand-in's answer: the host's own, but for the fingerprint.
WireRelay::AnswerRewrite NamingFingerprint(const std::string& hex) {
    const auto fingerprint = session::ParseFingerprint(hex).value();
    return [fingerprint](std::span<const std::uint8_t> answer) {
        auto decoded = wire::DecodeAnswer(answer);
        if (!decoded) {
            return ByteString(answer.begin(), answer.end());
        }
        decoded->fingerprint = fingerprint;
        return wire::EncodeAnswer(*decoded);
    };
}

class HostIdentity : public ::testing::TestWithParam<IdentityCase> {
  protected:
    // The settings that give the host the case's files.
    Settings FileSettings(Files files) {
        const std::string key = folder_.KeyPath("host");
        const std::string certificate = folder_.CertificatePath("host");
        switch (files) {
            case Files::None:
                return {};
            case Files::Valid:
            case Files::KeyOnly:
            case Files::CertificateOnly:
                folder_.WritePair("host", -kHour, kDay);
                break;
            case Files::Expired:
                folder_.WritePair("host", -2 * kDay, -kDay);
                break;
            case Files::NotYetValid:
                folder_.WritePair("host", kDay, 2 * kDay);
                break;
            case Files::MalformedCertificate:
                folder_.WritePair("host", -kHour, kDay);
                folder_.WriteMalformedCertificate("host");
                break;
            case Files::KeyOfAnotherCertificate:
                folder_.WritePair("host", -kHour, kDay);
                folder_.WritePair("other", -kHour, kDay);
                return {{"PARLIX_TLS_KEY", folder_.KeyPath("other")},
                        {"PARLIX_TLS_CERT", certificate}};
            case Files::CertificateAsKey:
                folder_.WritePair("host", -kHour, kDay);
                return {{"PARLIX_TLS_KEY", certificate}, {"PARLIX_TLS_CERT", certificate}};
            case Files::MissingCertificate:
                folder_.WritePair("other", -kHour, kDay);
                return {{"PARLIX_TLS_KEY", folder_.KeyPath("other")},
                        {"PARLIX_TLS_CERT", certificate}};
        }
        if (files == Files::KeyOnly) {
            return {{"PARLIX_TLS_KEY", key}};
        }
        if (files == Files::CertificateOnly) {
            return {{"PARLIX_TLS_CERT", certificate}};
        }
        return {{"PARLIX_TLS_KEY", key}, {"PARLIX_TLS_CERT", certificate}};
    }

    std::unique_ptr<CliParticipant> Run(const std::vector<std::string>& arguments,
                                        Settings settings, const Settings& extra) {
        for (const auto& [name, value] : extra) {
            settings[name] = value;
        }
        return std::make_unique<CliParticipant>(arguments, settings);
    }

    // Every word of the case on `errors`.
    void ExpectWords(const std::string& errors, const std::map<std::string, std::string>& values) {
        for (const std::string& words : GetParam().words) {
            const std::string expected = Replace(words, values);
            EXPECT_NE(errors.find(expected), errors.npos) << expected << "\nnot in:\n" << errors;
        }
    }

    CertificateFolder folder_;
};

TEST_P(HostIdentity, IsWhatTheHostPrintsTheSearchShowsAndTheJoinChecks) {
    const IdentityCase& given = GetParam();
    const std::uint16_t port = FreePort();
    const Settings session = LoopbackSession(port);
    const Settings files = FileSettings(given.files);
    std::map<std::string, std::string> values = {
        {"$KEY", files.contains("PARLIX_TLS_KEY") ? files.at("PARLIX_TLS_KEY") : ""},
        {"$CERT", files.contains("PARLIX_TLS_CERT") ? files.at("PARLIX_TLS_CERT") : ""}};

    auto host = Run({"host"}, session, files);
    if (given.outcome == Outcome::HostRefuses) {
        EXPECT_EQ(host->Process().Wait(10s), kExitRefused);
        const std::string errors = host->Process().ErrorOutput();
        EXPECT_NE(errors.find("parlix: cannot host: "), errors.npos) << errors;
        ExpectWords(errors, values);
        host->ReadFor(100ms);
        EXPECT_FALSE(host->Saw(Event("joined")));
        return;
    }

    // The host's own word for its fingerprint, on standard error and in its joined event.
    const auto hostJoined = host->WaitFor(Event("joined"));
    ASSERT_TRUE(hostJoined) << host->Process().ErrorOutput();
    const std::string fingerprint = HostFingerprint(*host);
    ASSERT_TRUE(IsFingerprintHex(fingerprint)) << host->Process().ErrorOutput();
    EXPECT_EQ((*hostJoined)["fingerprint"], fingerprint);
    if (given.files == Files::Valid) {
        EXPECT_EQ(fingerprint, folder_.Fingerprint("host"));
        // The same files make the same identity in another run.
        auto again = Run({"host"}, LoopbackSession(FreePort()), files);
        EXPECT_EQ(HostFingerprint(*again), fingerprint) << again->Process().ErrorOutput();
    }
    const std::string other = OtherFingerprint(fingerprint);
    values["$FINGERPRINT"] = fingerprint;
    values["$OTHER"] = other;

    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<WireRelay> standIn;
    std::string search = address;
    switch (given.search) {
        case Search::Plain:
            break;
        case Search::PinnedLowerCase:
            search += "#" + fingerprint;
            break;
        case Search::PinnedUpperCase:
            search += "#" + Upper(fingerprint);
            break;
        case Search::PinnedOther:
            search += "#" + other;
            break;
        case Search::AnswerNamesAnother:
            standIn = std::make_unique<WireRelay>(port, NamingFingerprint(other));
            ASSERT_NE(standIn->Port(), 0);
            search = "127.0.0.1:" + std::to_string(standIn->Port());
            break;
    }
    const Settings searching = {{"PARLIX_SEARCH", search}};

    // What a search lists: the session with the fingerprint its answer gave, unless the pin
    // says it is another host's.
    auto lister = Run({"sessions", "--timeout", "1000"}, session, searching);
    const bool listed = given.outcome != Outcome::NotListed;
    EXPECT_EQ(lister->Process().Wait(10s), listed ? 0 : kExitNoSession)
        << lister->Process().ErrorOutput();
    lister->ReadFor(100ms);
    if (listed) {
        ASSERT_EQ(lister->Events().size(), 1u) << Json(lister->Events()).dump();
        const Json& found = lister->Events().front();
        EXPECT_EQ(found["instance"], (*hostJoined)["instance"]);
        EXPECT_EQ(found["fingerprint"],
                  given.search == Search::AnswerNamesAnother ? other : fingerprint);
    } else {
        EXPECT_TRUE(lister->Events().empty()) << Json(lister->Events()).dump();
        ExpectWords(lister->Process().ErrorOutput(), values);
    }

    // What a join does with it.
    auto joiner = Run({"join", "--name", "Checker", "--timeout", "1000"}, session, searching);
    switch (given.outcome) {
        case Outcome::Joins: {
            const auto joined = joiner->WaitFor(Event("joined"));
            ASSERT_TRUE(joined) << joiner->Process().ErrorOutput();
            EXPECT_EQ((*joined)["fingerprint"], fingerprint);
            EXPECT_EQ((*joined)["instance"], (*hostJoined)["instance"]);
            EXPECT_TRUE(host->WaitFor(Event("player_created", {{"name", "Checker"}})));
            break;
        }
        case Outcome::NotListed:
            EXPECT_EQ(joiner->Process().Wait(10s), kExitNoSession);
            EXPECT_NE(joiner->Process().ErrorOutput().find("no session found"), std::string::npos)
                << joiner->Process().ErrorOutput();
            break;
        case Outcome::CertificateRefused:
            EXPECT_EQ(joiner->Process().Wait(10s), kExitRefused);
            ExpectWords(joiner->Process().ErrorOutput(), values);
            break;
        case Outcome::HostRefuses:
            break;
    }
    if (given.outcome != Outcome::Joins) {
        joiner->ReadFor(100ms);  // what is left of its output, which ended with it
        EXPECT_FALSE(joiner->Saw(Event("joined")));
        // The host answers a command once it has written the session's messages waiting before
        // it: a player made before the joiner ended would show by then.
        host->Send("players");
        const auto players = host->WaitFor(Event("players"));
        ASSERT_TRUE(players) << host->Process().ErrorOutput();
        EXPECT_EQ((*players)["players"].size(), 1u) << players->dump();
        EXPECT_FALSE(host->Saw(Event("player_created", {{"name", "Checker"}})));
    }
}

const std::string kCannotHost = "parlix: cannot host: ";

INSTANTIATE_TEST_SUITE_P(
    TlsIdentity, HostIdentity,
    ::testing::Values(
        IdentityCase{"FreshKey", Files::None, Search::Plain, Outcome::Joins, {}},
        IdentityCase{"KeyAndCertificateFiles", Files::Valid, Search::Plain, Outcome::Joins, {}},
        IdentityCase{"PinnedInLowerCase", Files::None, Search::PinnedLowerCase, Outcome::Joins, {}},
        IdentityCase{
            "PinnedInUpperCase", Files::Valid, Search::PinnedUpperCase, Outcome::Joins, {}},
        IdentityCase{"PinnedToAnotherHost",
                     Files::None,
                     Search::PinnedOther,
                     Outcome::NotListed,
                     {"has certificate fingerprint $FINGERPRINT, but PARLIX_SEARCH pins $OTHER; "
                      "it is not listed"}},
        IdentityCase{"AnswerNamesAnotherCertificate",
                     Files::None,
                     Search::AnswerNamesAnother,
                     Outcome::CertificateRefused,
                     {"the host's certificate has fingerprint $FINGERPRINT, not the $OTHER its "
                      "search reported"}},
        IdentityCase{"ExpiredCertificate",
                     Files::Expired,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_CERT ($CERT): the certificate expired on "}},
        IdentityCase{
            "CertificateNotYetValid",
            Files::NotYetValid,
            Search::Plain,
            Outcome::HostRefuses,
            {kCannotHost + "PARLIX_TLS_CERT ($CERT): the certificate is not valid before "}},
        IdentityCase{"MalformedCertificate",
                     Files::MalformedCertificate,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_CERT ($CERT): not a PEM certificate"}},
        IdentityCase{"KeyOfAnotherCertificate",
                     Files::KeyOfAnotherCertificate,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_KEY ($KEY) does not belong to the certificate in "
                                    "PARLIX_TLS_CERT ($CERT)"}},
        IdentityCase{"CertificateGivenAsKey",
                     Files::CertificateAsKey,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_KEY ($KEY): not an unencrypted PEM private key"}},
        IdentityCase{"MissingCertificateFile",
                     Files::MissingCertificate,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_CERT ($CERT): cannot open the file"}},
        IdentityCase{"KeyWithoutCertificate",
                     Files::KeyOnly,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_KEY and PARLIX_TLS_CERT must be set together"}},
        IdentityCase{"CertificateWithoutKey",
                     Files::CertificateOnly,
                     Search::Plain,
                     Outcome::HostRefuses,
                     {kCannotHost + "PARLIX_TLS_KEY and PARLIX_TLS_CERT must be set together"}}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

}  // namespace
}  // namespace parlix::testing
