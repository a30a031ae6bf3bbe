// Discovery abuse: datagrams of every size from 0 to 1500 bytes, searches for other
// applications, floods from one machine and from thousands. Answers never exceed the datagram
// that caused them, go only to its source, are rate-limited per source, and the host's memory
// stays flat.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

TEST(DiscoveryAbuse, NoAnswerIsEverLargerThanItsRequest) {
    HostProcess host(FreePort(), {{"PARLIX_DISCOVERY_RATE", "0"}});
    ASSERT_TRUE(host.Ready());
    DiscoverySocket s;
    std::mt19937 random(7);
    const wire::Bytes search = wire::EncodeSearch({kApp, 99});
    std::size_t answered = 0, smallestAnswered = 0;
    std::uint64_t bytesIn = 0, bytesOut = 0;
    for (std::size_t size = 0; size <= 1500; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Noise of this size, then a search cut or padded to it.
        wire::Bytes noise(size);
        for (auto& b : noise) {
            b = static_cast<std::uint8_t>(random());
        }
        wire::Bytes fitted = search;
        fitted.resize(size, 0);
        for (const wire::Bytes* datagram : {&noise, &fitted}) {
            ASSERT_TRUE(s.SendTo(host.Port(), *datagram));
            bytesIn += datagram->size();
            auto answers = s.ReceiveAll(datagram == &noise ? 2ms : 30ms, 2ms);
            EXPECT_LE(answers.size(), 1u);
            for (std::size_t n : answers) {
                EXPECT_LE(n, datagram->size()) << "an answer larger than its request";
                bytesOut += n;
                ++answered;
                if (smallestAnswered == 0) {
                    smallestAnswered = datagram->size();
                }
            }
        }
    }
    // Every search that had room for the answer got one.
    EXPECT_GE(answered, 1500 - smallestAnswered);
    Figure("discovery.smallest_answered_request", static_cast<double>(smallestAnswered), "bytes");
    Figure("discovery.bytes_out_per_byte_in",
           static_cast<double>(bytesOut) / static_cast<double>(bytesIn), "ratio");
    // Another application's search, however well formed, gets nothing: the host reads its socket
    // in order, so by the answer to a search of ours sent after it, any answer to it has come.
    wire::Bytes other = wire::EncodeSearch({GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 1});
    ASSERT_TRUE(s.SendTo(host.Port(), other));
    bool markerAnswered = false;
    for (int attempt = 0; attempt < 20 && !markerAnswered; ++attempt) {  // a datagram may be lost
        ASSERT_TRUE(s.SendTo(host.Port(), wire::EncodeSearch({kApp, 2})));
        while (auto answer = s.ReceiveAnswer(250ms)) {
            EXPECT_NE(answer->answer.nonce, 1u) << "an answer to another application's search";
            if (answer->answer.nonce == 2) {
                markerAnswered = true;
                break;
            }
        }
    }
    EXPECT_TRUE(markerAnswered) << "the search after it was never answered";
    EXPECT_TRUE(host.Alive());
}

TEST(DiscoveryAbuse, AnswersToOneSourceAreRateLimited) {
    HostProcess host(FreePort());  // the default: 10 answers a second, bursts of 20
    ASSERT_TRUE(host.Ready());
    // A source of its own, with a full allowance: the host's start-up search came from 127.0.0.1.
    DiscoverySocket s(LoopbackSource(0));
    const wire::Bytes search = wire::EncodeSearch({kApp, 5});
    const int requests = TestScale().Pick(2000, 20000);
    auto start = Clock::now();
    std::size_t answers = 0;
    for (int i = 0; i < requests; ++i) {
        s.SendTo(host.Port(), search);
        if (i % 50 == 0) {
            answers += s.ReceiveAll(1ms).size();
        }
        if (i % 2 == 0) {  // spread over a few seconds, so that the steady rate shows
            std::this_thread::sleep_for(1ms);
        }
    }
    // Every answer it is given has come once a search from another source, sent after it, is
    // answered: the host reads its socket in order.
    ASSERT_TRUE(Discover(host.Port(), LoopbackSource(1)).has_value());
    answers += s.ReceiveAll(0ms).size();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figure("discovery.flood.requests", requests, "datagrams");
    Figure("discovery.flood.answers", static_cast<double>(answers), "datagrams");
    Figure("discovery.flood.seconds", seconds, "s");
    EXPECT_LE(static_cast<double>(answers), 20 + 10 * seconds + 1);
    EXPECT_GE(answers, 1u) << "a flooding source still gets its share";
}

TEST(DiscoveryAbuse, FloodsFromThousandsOfSourcesKeepMemoryFlat) {
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    const int sources = TestScale().Pick(6000, 30000);
    const wire::Bytes search = wire::EncodeSearch({kApp, 6});
    auto flood = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            DiscoverySocket s(LoopbackSource(static_cast<unsigned>(i % 60000)));
            s.SendTo(host.Port(), search);
            s.SendTo(host.Port(), search);
        }
    };
    // Measured once the host has read every search: it reads its socket in order, so a search
    // sent after them is answered after them.
    flood(0, 1000);  // warm up the tables
    ASSERT_TRUE(Discover(host.Port(), "127.0.0.1").has_value());
    long before = host.RssKb();
    flood(1000, sources);
    ASSERT_TRUE(Discover(host.Port(), "127.0.0.1").has_value());
    long growth = host.RssKb() - before;
    Figure("discovery.spoofed_sources", sources, "sources");
    Figure("discovery.spoofed.rss_growth", static_cast<double>(growth), "KiB");
    // The per-source table is capped; thousands of sources never grow the host by more than it
    // (measured, not bounded, under AddressSanitizer, whose quarantine keeps what was freed).
    if (kFreedMemoryReturns) {
        EXPECT_LT(growth, 2048);
    }
    // And a real searcher still finds the session.
    EXPECT_TRUE(Discover(host.Port(), "127.0.0.1").has_value());
    EXPECT_TRUE(host.Alive());
}

}  // namespace
}  // namespace parlix::robust
