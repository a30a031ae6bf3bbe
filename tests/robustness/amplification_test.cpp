// Amplification: in a full session (the host, 197 participants from sources of their own sitting
// in the root channel, and one attacker: 199 players), one source churns, chats or renames as
// fast as its socket and the host take it, and the others count every byte they receive. What
// they receive because of one source is held to the fan-out budget, whatever the attack.
// Figures: the attacker's rate, the bytes the others received per second and per byte the
// attacker sent. PARLIX_SESSION_PEER may name another build's host program, to measure an
// earlier version alike (its figures only; the bound is asserted for this build's host alone).
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

constexpr int kWatchers = 197;
constexpr double kBudget = 262144;  // the default PARLIX_FANOUT_BUDGET, bytes per second
// The largest single action: a line of the longest text to every other participant.
constexpr double kLargestAction = 198.0 * (4 + 1 + 4 * 3 + 2 + wire::kMaxText);

// Every byte of the protocol that reaches the watchers, which read and count it each on its own
// background thread (KeepAliveInBackground(true)): the frames the host sends, as its fan-out
// budget counts them, not the TLS records around them.
class ByteCounter {
  public:
    explicit ByteCounter(std::vector<std::unique_ptr<WirePeer>>& peers) : peers_(peers) {}
    std::uint64_t Bytes() const {
        std::uint64_t n = 0;
        for (auto& p : peers_) {
            n += p->BytesReceived();
        }
        return n;
    }
    // Waits until nothing has arrived for a while (what came before a measurement is read).
    void WaitQuiet() {
        auto last = Bytes();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(300ms);
            auto now = Bytes();
            if (now == last) {
                return;
            }
            last = now;
        }
    }

  private:
    std::vector<std::unique_ptr<WirePeer>>& peers_;
};

struct AttackResult {
    double seconds = 0;
    double actions = 0;    // cycles, lines or renames the attacker got out
    double bytesIn = 0;    // what the attacker wrote
    double bytesOut = 0;   // what the watchers received meanwhile
    double hostCpuMs = 0;  // the host's processor time meanwhile
};

class Amplification : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* other = std::getenv("PARLIX_SESSION_PEER");
        thisBuild_ = other == nullptr;
        // The watchers come from sources of their own; only the attacker's source is paced.
        host_ = std::make_unique<HostProcess>(FreePort());
        ASSERT_TRUE(host_->Ready());
        for (int i = 0; i < kWatchers; ++i) {
            auto p = std::make_unique<WirePeer>();
            ASSERT_NE(EnterRoot(*p, *host_, LoopbackSource(static_cast<unsigned>(i)), "Watcher"),
                      0u)
                << "watcher " << i;
            p->KeepAliveInBackground(true);  // it reads and counts what arrives, too
            watchers_.push_back(std::move(p));
        }
        counter_ = std::make_unique<ByteCounter>(watchers_);
        counter_->WaitQuiet();
    }

    // Runs `step` (one action; the bytes it wrote, 0 to stop) as often as it goes until the
    // attack's end, which it is given.
    AttackResult Attack(const std::function<double(Clock::time_point end)>& step) {
        const auto length = std::chrono::seconds(TestScale().Pick(5, 15));
        AttackResult r;
        const std::uint64_t before = counter_->Bytes();
        const long cpuBefore = host_->CpuMs();
        const auto start = Clock::now();
        const auto end = start + length;
        while (Clock::now() < end) {
            double written = step(end);
            if (written <= 0) {
                break;
            }
            r.bytesIn += written;
            ++r.actions;
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.bytesOut = static_cast<double>(counter_->Bytes() - before);
        r.hostCpuMs = static_cast<double>(host_->CpuMs() - cpuBefore);
        return r;
    }

    void Report(const std::string& attack, const AttackResult& r, const char* unit) {
        Figure("amplification." + attack + ".per_s", r.actions / r.seconds, unit);
        Figure("amplification." + attack + ".out_bytes_per_s", r.bytesOut / r.seconds, "B/s");
        Figure("amplification." + attack + ".out_per_in", r.bytesOut / r.bytesIn, "x");
        Figure("amplification." + attack + ".host_cpu", 100 * r.hostCpuMs / (1000 * r.seconds),
               "%");
        if (thisBuild_) {
            EXPECT_LE(r.bytesOut, 1.1 * (kBudget * r.seconds + kBudget) + 2 * kLargestAction)
                << attack << ": the others received more than one source's budget";
        }
    }

    bool thisBuild_ = true;
    std::unique_ptr<HostProcess> host_;
    std::vector<std::unique_ptr<WirePeer>> watchers_;
    std::unique_ptr<ByteCounter> counter_;
    const std::string attacker_ = LoopbackSource(600);
};

double Size(const wire::Frame& frame) {
    return static_cast<double>(wire::EncodeFrame(frame).size());
}

// Sends `frame` once the socket takes it before `end`; its size, or 0. A host that holds the
// attacker's frames fills the socket's buffers, and a blocking send would then wait for the
// receiver's window to reopen, long after the attack's end.
double SendBefore(WirePeer& peer, const wire::Frame& frame, Clock::time_point end) {
    pollfd p{peer.Fd(), POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return 0;
    }
    return peer.Send(frame) ? Size(frame) : 0.0;
}

TEST_F(Amplification, OneSourceChurningJoinsAndLeavesIsHeldToItsBudget) {
    const double cycleBytes =
        Size(wire::Hello{wire::kVersion, kApp, host_->Instance()}) +
        Size(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "Churner"}) +
        Size(wire::Request{2, wire::RequestOp::AddPlayerToGroup, host_->Root(), 0, {}});
    auto r = Attack([&](Clock::time_point) {
        WirePeer churner;
        if (!churner.Connect(host_->Port(), attacker_)) {
            return 0.0;
        }
        DPID id = churner.JoinAsPlayer(host_->Instance(), "Churner");
        if (id == 0) {
            return 0.0;
        }
        churner.Ask(wire::RequestOp::AddPlayerToGroup, host_->Root(), id);
        return cycleBytes;
    });
    EXPECT_GT(r.actions, 0);
    Report("churn", r, "cycles/s");
}

TEST_F(Amplification, OneSourceChattingIsHeldToItsBudget) {
    WirePeer talker;
    const DPID id = EnterRoot(talker, *host_, attacker_, "Talker");
    ASSERT_NE(id, 0u);
    const std::string text(wire::kMaxText, 'x');
    const wire::Frame line = wire::ChatSend{id, host_->Root(), text};
    auto r = Attack([&](Clock::time_point end) { return SendBefore(talker, line, end); });
    Report("chat", r, "lines/s");
}

TEST_F(Amplification, OneSourceRenamingIsHeldToItsBudget) {
    WirePeer renamer;
    const DPID id = EnterRoot(renamer, *host_, attacker_, "Renamer");
    ASSERT_NE(id, 0u);
    const std::string names[] = {std::string(wire::kMaxText, 'a'),
                                 std::string(wire::kMaxText, 'b')};
    std::uint32_t n = 0;
    auto r = Attack([&](Clock::time_point end) {
        wire::Request rename{0x7000 + n, wire::RequestOp::SetPlayerName, 0, id, names[n % 2]};
        ++n;
        return SendBefore(renamer, rename, end);
    });
    Report("rename", r, "renames/s");
}

}  // namespace
}  // namespace parlix::robust
