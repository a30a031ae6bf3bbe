// What a place held for resuming costs the host, and its bound: participants whose links are cut
// (a reset, as a machine that vanished leaves them) keep their places while the host chats on, and
// the host keeps for each what it is sent, up to its backlog limit. The host's resident memory is
// measured per held player, against a host that lets such players go at once (window 0), while
// what each is kept stays under the limit; past the limit each held player is let go and its
// departure announced, and the host's memory stays within the limits of all the held ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kLimit = 256 * kKiB;  // PARLIX_BACKLOG_LIMIT here
constexpr std::size_t kText = 200;          // bytes of each line's text

struct Held {
    long rssBeforeKb = 0;  // all joined, before the cut
    long rssKeptKb = 0;    // the held ones kept about half the limit each
    long rssPeakKb = 0;    // the most, up to the end, past the limit
    int leftBeforeLimit = 0;
    int leftPastLimit = 0;
    bool allHeard = false;
};

// `places` participants join and are cut; the host says `kept` lines (about half the limit each,
// to every held player), then as many again and more, past the limit.
Held Measure(int places, unsigned window, int kept) {
    Held h;
    HostProcess host(FreePort(),
                     WithoutSourcePacing({{"PARLIX_BACKLOG_LIMIT", std::to_string(kLimit)},
                                          {"PARLIX_RESUME_WINDOW", std::to_string(window)},
                                          {"PARLIX_CONNECTIONS_PER_ADDRESS", "1000"}}));
    EXPECT_TRUE(host.Ready());
    if (!host.Ready()) {
        return h;
    }
    Recorder reader(host.Port(), host.Instance(), host.Root());
    EXPECT_TRUE(reader.Ok());
    std::vector<std::unique_ptr<WirePeer>> peers;
    std::vector<DPID> ids;
    for (int i = 0; i < places; ++i) {
        auto peer = std::make_unique<WirePeer>();
        DPID id = EnterRoot(*peer, host, LoopbackSource(100 + i % 64), "Held" + std::to_string(i));
        EXPECT_NE(id, 0u) << "participant " << i << " could not join";
        ids.push_back(id);
        peers.push_back(std::move(peer));
    }
    const long fdsJoined = host.Fds();
    std::this_thread::sleep_for(300ms);
    h.rssBeforeKb = host.RssKb();
    for (auto& p : peers) {
        p->Reset();
    }
    // The host has seen every reset once their descriptors are closed.
    EXPECT_TRUE(WaitFor([&] { return host.Fds() <= fdsJoined - places; }, 10s));
    auto said = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string text = std::to_string(i) + " ";
            text.resize(kText, '.');
            host.Command("say " + text);
        }
        return WaitFor([&] { return reader.CountFrom(host.Player()) >= std::size_t(to); }, 60s);
    };
    auto left = [&] {
        return static_cast<int>(std::count_if(
            ids.begin(), ids.end(), [&](DPID id) { return reader.DestroyedAt(id).has_value(); }));
    };
    h.allHeard = said(0, kept);
    std::this_thread::sleep_for(300ms);
    h.rssKeptKb = host.RssKb();
    h.leftBeforeLimit = left();
    h.rssPeakKb = h.rssKeptKb;
    // Past the limit: three times as many lines again.
    for (int round = 1; round <= 3; ++round) {
        h.allHeard = said(kept * round, kept * (round + 1)) && h.allHeard;
        h.rssPeakKb = std::max(h.rssPeakKb, host.RssKb());
    }
    WaitFor([&] { return left() == places; }, 10s);
    h.leftPastLimit = left();
    h.rssPeakKb = std::max(h.rssPeakKb, host.RssKb());
    host.Drain();
    EXPECT_TRUE(host.Alive());
    return h;
}

TEST(HeldPlaces, EachHeldPlaceCostsWhatItIsKeptAndNoMoreThanTheBacklogLimit) {
    // The test host's session holds 200 players, its own and the reader's among them.
    const int places = TestScale().Pick(100, 190);
    // About half the limit for each held player: a frame holds a line and a few bytes more.
    const int kept = static_cast<int>(kLimit / 2 / (kText + 16));
    const Held gone = Measure(places, 0, kept);
    const Held held = Measure(places, 300, kept);

    EXPECT_TRUE(gone.allHeard && held.allHeard) << "a participant that reads lost lines";
    EXPECT_EQ(gone.leftBeforeLimit, places) << "window 0: a cut participant leaves at once";
    EXPECT_EQ(held.leftBeforeLimit, 0) << "a held place was let go within its backlog limit";
    EXPECT_EQ(held.leftPastLimit, places) << "a held place past its backlog limit was kept";

    const double perPlaceKb = static_cast<double>((held.rssKeptKb - held.rssBeforeKb) -
                                                  (gone.rssKeptKb - gone.rssBeforeKb)) /
                              places;
    const double keptKb = static_cast<double>(kept) * (kText + 16) / kKiB;
    const double peakPerPlaceKb = static_cast<double>(held.rssPeakKb - held.rssBeforeKb) / places;
    Figure("held_places.places", places, "players");
    Figure("held_places.backlog_limit_kib", static_cast<double>(kLimit) / kKiB, "KiB");
    Figure("held_places.kept_per_place_kib", keptKb, "KiB");
    Figure("held_places.rss_per_place_kib", perPlaceKb, "KiB");
    Figure("held_places.peak_rss_per_place_kib", peakPerPlaceKb, "KiB");
    Figure("held_places.rss_growth_window0_kib",
           static_cast<double>(gone.rssKeptKb - gone.rssBeforeKb), "KiB");
    // Each held place is its limit at most, plus what the allocator keeps around it: half as
    // much again and 8 MiB in all is generous. (Sanitizers keep freed memory: measured there,
    // not asserted.)
    if (!kSanitizedBuild) {
        EXPECT_LT(held.rssPeakKb - held.rssBeforeKb,
                  static_cast<long>(1.5 * places * kLimit / kKiB) + 8192);
    }
}

}  // namespace
}  // namespace parlix::robust
