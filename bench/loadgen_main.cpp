// parlix-loadgen: starts one system under test (the Parlix headless host, an IRC server, or the
// fan-out floor), joins N participants to one channel, and runs the join, idle and fan-out
// workloads against it with one event loop, writing one JSON object of figures. Everything goes to
// 127.0.0.1 only. Exit code 0 when every line reached every participant, 1 otherwise, 2 for usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "bench/event_loop.h"
#include "bench/fan_out_workload.h"
#include "bench/host_pipe_participant.h"
#include "bench/line_socket_participant.h"
#include "bench/liveness_ticker.h"
#include "bench/process_probe.h"
#include "bench/server_process.h"
#include "bench/wire_participant.h"
#include "bench/wire_tls.h"
#ifdef PARLIX_BENCH_WITH_SESSION
#include "bench/parlix_participant.h"
#include "session/tls/plaintext_benchmark.h"
#endif

namespace bench {
namespace {

// Whether this generator and the host it starts come from the benchmark's unencrypted build
// (the session library says; without it there is no such build).
bool PlaintextBuild() {
#ifdef PARLIX_BENCH_WITH_SESSION
    return parlix::session::PlaintextBenchmarkBuild();
#else
    return false;
#endif
}

struct Options {
    std::string system;
    std::string adapter = "wire";  // Parlix: the generator's own wire joiners, or the library's
    std::uint16_t port = 0;
    std::uint32_t participants = 10;
    std::uint32_t senders = 2;
    std::uint32_t lines = 5;
    double rate = 0;
    double idleSeconds = 0;
    std::uint32_t joinThreads = 32;
    std::uint32_t handshakes = 0;  // 0: the system's default (DefaultHandshakes)
    double timeoutSeconds = 30;
    std::string label;
    std::string out;
    std::vector<std::string> server;
};

using json = nlohmann::json;

constexpr std::uint16_t kDefaultParlixPort = 29170;
// Descriptors the generator holds besides its participants' (epoll, pipes, the timer, stdio).
constexpr rlim_t kSpareDescriptors = 64;
// A session-library joiner holds its TCP socket, its search's sockets, its wake-up descriptor and
// its network thread's own: 5 each, counted in /proc at N = 101; one more to spare.
constexpr rlim_t kLibraryJoinerDescriptors = 6;

bool LibraryAdapter(const Options& options) {
    return options.system == "parlix" && options.adapter == "library";
}

// IRC and floor: ngIRCd's accept queue holds 10. Parlix's wire joiners: half the host's default
// cap on connections in their handshake (64), so that the cap never closes one of them.
std::uint32_t DefaultHandshakes(const Options& options) {
    return options.system == "parlix" ? 32 : 8;
}

// Raises the soft limit on open descriptors to the hard one (the servers inherit it); false with
// a message when N participants would not fit even then.
bool RaiseDescriptorLimit(const Options& options) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t each = LibraryAdapter(options) ? kLibraryJoinerDescriptors : 1;
    const rlim_t needed = static_cast<rlim_t>(options.participants) * each + kSpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && needed > limit.rlim_cur) {
        std::cerr << "parlix-loadgen: " << options.participants << " participants need about "
                  << needed << " open descriptors, but this process may hold only "
                  << limit.rlim_cur << " (the hard limit, ulimit -Hn); lower -n or raise it\n";
        return false;
    }
    return true;
}

// The port the host listens on: the one it reads itself, so that the two agree by construction
// (--port names an IRC or floor server's).
std::uint16_t ParlixPort() {
    const char* text = std::getenv("PARLIX_PORT");
    const long port = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultParlixPort;
}

json ToJson(const Percentiles& p) {
    return {{"p50_ms", p.p50Ms}, {"p90_ms", p.p90Ms}, {"p99_ms", p.p99Ms}, {"max_ms", p.maxMs}};
}

json ToJson(const CpuCost& c) {
    return {{"wall_s", c.wallSeconds},
            {"server_cpu_s", c.serverCpuSeconds},
            {"generator_cpu_s", c.generatorCpuSeconds},
            {"loop_cpu_s", c.loopCpuSeconds}};
}

json ToJson(const FanOutResult& r) {
    const DeliverySummary& d = r.deliveries;
    return {{"lines_sent", d.linesSent},
            {"expected", d.expected},
            {"received", d.received},
            {"lost", d.lost},
            {"duplicates", d.duplicates},
            {"to_sender", d.toSender},
            {"reordered", d.reordered},
            {"foreign", d.foreign},
            {"span_s", d.spanSeconds},
            {"deliveries_per_s", d.deliveriesPerSecond},
            {"latency", ToJson(d.latency)},
            {"reach_all", ToJson(d.reachAll)},
            {"lines_reaching_all", d.linesReachingAll},
            {"cost", ToJson(r.cost)},
            {"server_cpu_us_per_delivery",
             d.received > 0 ? r.cost.serverCpuSeconds * 1e6 / static_cast<double>(d.received) : 0},
            {"timed_out", r.timedOut},
            {"failures", r.failures}};
}

// Waits until something accepts TCP connections on the port (the server has started).
bool WaitForListener(std::uint16_t port, Nanos timeout) {
    const Nanos deadline = NowNanos() + timeout;
    while (NowNanos() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Attaches the joiners in order, keeping at most cap of them waiting for the server's first answer,
// and serves the loop until every one has joined or failed, or until the deadline. Registration
// and joining after that first answer overlap freely.
void JoinUnderCap(EventLoop& loop, std::span<Participant* const> joiners, std::size_t cap,
                  Nanos deadline) {
    std::size_t attached = 0;
    std::size_t answeredBefore = 0;  // every joiner below this index has its answer
    std::size_t settledBefore = 0;   // every joiner below this index has joined or failed
    loop.RunUntil(
        [&] {
            while (answeredBefore < attached && joiners[answeredBefore]->Answered()) {
                ++answeredBefore;
            }
            std::size_t waiting = 0;
            for (std::size_t i = answeredBefore; i < attached; ++i) {
                waiting += joiners[i]->Answered() ? 0 : 1;
            }
            for (; attached < joiners.size() && waiting < cap; ++attached) {
                joiners[attached]->Attach(loop);
                ++waiting;
            }
            while (settledBefore < joiners.size() && (joiners[settledBefore]->Joined() ||
                                                      !joiners[settledBefore]->Failure().empty())) {
                ++settledBefore;
            }
            return settledBefore == joiners.size();
        },
        deadline);
}

std::string FirstFailure(const std::vector<std::unique_ptr<Participant>>& participants) {
    for (const auto& p : participants) {
        if (!p->Failure().empty()) {
            return p->Failure();
        }
    }
    return {};
}

int Run(const Options& options) {
    signal(SIGPIPE, SIG_IGN);
    const Nanos timeout = static_cast<Nanos>(options.timeoutSeconds * 1e9);
    const bool parlix = options.system == "parlix";
    json report = {{"system", options.system},
                   {"label", options.label},
                   {"participants", options.participants},
                   {"senders", options.senders},
                   {"lines_per_sender", options.lines},
                   {"rate", options.rate}};
    report["encrypted"] = parlix && !PlaintextBuild();
    const auto finish = [&](int code, const std::string& error) {
        if (!error.empty()) {
            report["error"] = error;
            std::cerr << "parlix-loadgen: " << error << "\n";
        }
        report["ok"] = code == 0;
        const std::string text = report.dump();
        if (!options.out.empty()) {
            std::ofstream(options.out, std::ios::app) << text << "\n";
        }
        std::cout << text << std::endl;
        return code;
    };

    const std::uint32_t handshakes =
        options.handshakes != 0 ? options.handshakes : DefaultHandshakes(options);
    if (parlix) {
        report["adapter"] = options.adapter;
    }
    ServerProcess server(options.server, parlix);
    report["server_pid"] = server.Pid();
    EventLoop loop;
    // The wire joiners' shared parts outlive the joiners (declared before them).
    LivenessTicker ticker(loop);
    std::unique_ptr<wire::TlsClientContext> tls;
    WireTarget target;
    std::vector<WireParticipant*> wireJoiners;
    std::vector<std::unique_ptr<Participant>> participants;
    json join;
    const Nanos serverCpuBeforeJoin = ProcessCpuNanos(server.Pid()).value_or(0);
    const Nanos generatorCpuBeforeJoin = OwnCpuNanos();

    if (parlix) {
        const Nanos joinStart = NowNanos();
        auto hostOwn = std::make_unique<HostPipeParticipant>(server.TakeOutput());
        HostPipeParticipant& host = *hostOwn;
        participants.push_back(std::move(hostOwn));
        host.Attach(loop);
        if (!loop.RunUntil([&] { return host.Joined() || !host.Failure().empty(); },
                           NowNanos() + timeout) ||
            !host.Joined()) {
            return finish(1, "the host did not open its session: " + host.Failure());
        }
        join["host_open_s"] = static_cast<double>(NowNanos() - joinStart) / 1e9;
        report["server_rss_empty_kib"] = RssKib(server.Pid()).value_or(0);
    }
    if (parlix && !LibraryAdapter(options)) {
        const HostSession& session =
            static_cast<const HostPipeParticipant&>(*participants[0]).Session();
        const auto instance = wire::ParseGuidText(session.instance);
        if (!instance) {
            return finish(1, "the host's joined event gave no session instance");
        }
        target.port = ParlixPort();
        target.instance = *instance;
        target.ticker = &ticker;
        if (!PlaintextBuild()) {
            if (session.fingerprint.size() != 64) {
                return finish(1, "the host's joined event gave no certificate fingerprint");
            }
            for (const char c : session.fingerprint) {
                target.fingerprint.push_back(
                    static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            }
            tls = std::make_unique<wire::TlsClientContext>();
            target.tls = tls->get();
        }
        std::vector<Participant*> joiners;
        for (std::uint32_t i = 1; i < options.participants; ++i) {
            auto joiner = std::make_unique<WireParticipant>("p" + std::to_string(i), target);
            wireJoiners.push_back(joiner.get());
            joiners.push_back(joiner.get());
            participants.push_back(std::move(joiner));
        }
        // As for IRC: the host's start-up left out, from the first connection on.
        const Nanos joinersStart = NowNanos();
        const Nanos serverCpuBeforeJoiners = ProcessCpuNanos(server.Pid()).value_or(0);
        JoinUnderCap(loop, joiners, handshakes, NowNanos() + timeout);
        join["seconds"] = static_cast<double>(NowNanos() - joinersStart) / 1e9;
        join["joiners_server_cpu_s"] =
            static_cast<double>(ProcessCpuNanos(server.Pid()).value_or(0) -
                                serverCpuBeforeJoiners) /
            1e9;
        join["handshakes"] = handshakes;
    } else if (parlix) {
#ifdef PARLIX_BENCH_WITH_SESSION
        constexpr std::chrono::milliseconds kSearchTimeout{5000};  // as the client program's
        std::vector<ParlixParticipant*> joiners;
        for (std::uint32_t i = 1; i < options.participants; ++i) {
            auto joiner = std::make_unique<ParlixParticipant>("p" + std::to_string(i));
            joiners.push_back(joiner.get());
            participants.push_back(std::move(joiner));
        }
        // One joiner alone first: the time a client needs from the start of its search to being
        // in the channel, undisturbed by the others.
        const Nanos joinersStart = NowNanos();
        const Nanos serverCpuBeforeFirst = ProcessCpuNanos(server.Pid()).value_or(0);
        if (!joiners[0]->Join(kSearchTimeout)) {
            return finish(1, joiners[0]->Failure());
        }
        join["first_ms"] = ToMillis(NowNanos() - joinersStart);
        join["first_server_cpu_ms"] =
            ToMillis(ProcessCpuNanos(server.Pid()).value_or(0) - serverCpuBeforeFirst);
        join["first_discovery_ms"] = ToMillis(joiners[0]->DiscoveryNanos());
        // The session calls block until the host answers, so the others join on a pool of
        // threads at once, as independent client programs would; the loop takes them over
        // afterwards.
        std::atomic<std::size_t> nextJoiner{1};
        std::vector<std::thread> pool;
        const std::size_t threads =
            std::max<std::size_t>(1, std::min<std::size_t>(options.joinThreads, joiners.size()));
        for (std::size_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = nextJoiner.fetch_add(1)) < joiners.size();) {
                    joiners[i]->Join(kSearchTimeout);
                }
            });
        }
        for (auto& thread : pool) {
            thread.join();
        }
        join["seconds"] = static_cast<double>(NowNanos() - joinersStart) / 1e9;
        // From the first joiner's search on: the host's start-up left out, its handshakes in.
        join["joiners_server_cpu_s"] =
            static_cast<double>(ProcessCpuNanos(server.Pid()).value_or(0) - serverCpuBeforeFirst) /
            1e9;
        std::vector<Nanos> discovery;
        for (ParlixParticipant* joiner : joiners) {
            if (joiner->Joined()) {
                discovery.push_back(joiner->DiscoveryNanos());
            }
            joiner->Attach(loop);
        }
        join["discovery"] = ToJson(SummarizeNanos(discovery));
#else
        return finish(2, "built without the session library");
#endif
    } else {
        if (!WaitForListener(options.port, timeout)) {
            return finish(1, "the server did not listen on port " + std::to_string(options.port));
        }
        report["server_rss_empty_kib"] = RssKib(server.Pid()).value_or(0);
        const Nanos connectStart = NowNanos();
        const auto dialect = options.system == "irc" ? LineDialect::Irc : LineDialect::Plain;
        std::vector<Participant*> sockets;
        for (std::uint32_t i = 0; i < options.participants; ++i) {
            auto participant = std::make_unique<LineSocketParticipant>(
                dialect, options.port, "p" + std::to_string(i), "#bench");
            sockets.push_back(participant.get());
            participants.push_back(std::move(participant));
        }
        // A server's accept queue may be short (ngIRCd's holds 10), and a connection dropped from
        // a full one is retried only after a second: keep a few connections waiting for the
        // server's first answer at a time.
        const Nanos serverCpuBeforeJoiners = ProcessCpuNanos(server.Pid()).value_or(0);
        JoinUnderCap(loop, sockets, handshakes, NowNanos() + timeout);
        join["seconds"] = static_cast<double>(NowNanos() - connectStart) / 1e9;
        join["joiners_server_cpu_s"] =
            static_cast<double>(ProcessCpuNanos(server.Pid()).value_or(0) -
                                serverCpuBeforeJoiners) /
            1e9;
        join["handshakes"] = handshakes;
    }
    std::uint32_t joined = 0;
    for (const auto& p : participants) {
        joined += p->Joined() ? 1 : 0;
    }
    join["joined"] = joined;
    // The whole generator: for the library adapter its joiners' threads too.
    join["generator_cpu_s"] = static_cast<double>(OwnCpuNanos() - generatorCpuBeforeJoin) / 1e9;
    join["server_cpu_s"] =
        static_cast<double>(ProcessCpuNanos(server.Pid()).value_or(0) - serverCpuBeforeJoin) / 1e9;
    report["join"] = join;
    if (joined != options.participants) {
        return finish(1, "only " + std::to_string(joined) + " of " +
                             std::to_string(options.participants) +
                             " joined: " + FirstFailure(participants));
    }

    std::vector<Participant*> raw;
    raw.reserve(participants.size());
    for (const auto& p : participants) {
        raw.push_back(p.get());
    }
    FanOutWorkload workload(loop, raw, server.Pid());
    workload.Settle(500 * kMillisecond);
    // Everyone connected and what joining queued written: the memory that N idle connections
    // hold, before a burst grows any buffer.
    report["server_rss_joined_kib"] = RssKib(server.Pid()).value_or(0);
    if (options.idleSeconds > 0) {
        report["idle"] = ToJson(workload.Idle(static_cast<Nanos>(options.idleSeconds * 1e9)));
    }
    bool clean = true;
    std::string failure;
    const auto runFanOut = [&](const char* name, double rate) {
        FanOutPlan plan;
        plan.senders = options.senders;
        plan.linesPerSender = options.lines;
        plan.linesPerSecond = rate;
        plan.drainTimeout = timeout;
        const FanOutResult result = workload.Run(plan);
        report[name] = ToJson(result);
        if (!result.deliveries.Clean() || result.timedOut || !result.failures.empty()) {
            clean = false;
            if (failure.empty()) {
                failure = std::string(name) + ": " +
                          (result.failures.empty() ? "deliveries incomplete or wrong"
                                                   : result.failures.front());
            }
        }
        workload.Settle(300 * kMillisecond);
    };
    if (options.lines > 0) {
        runFanOut("burst", 0);
        if (options.rate > 0) {
            runFanOut("paced", options.rate);
        }
    }
    report["server_peak_rss_kib"] = PeakRssKib(server.Pid()).value_or(0);
    report["generator_peak_rss_kib"] = PeakRssKib(getpid()).value_or(0);
    report["generator_cpu_s_total"] = static_cast<double>(OwnCpuNanos()) / 1e9;
    report["server_cpu_s_total"] =
        static_cast<double>(ProcessCpuNanos(server.Pid()).value_or(0)) / 1e9;
    // Wire joiners leave in order (a FIN, then the host closes), as a Parlix joiner does; a host
    // that takes longer than this to see them all out is stopped anyway.
    for (WireParticipant* joiner : wireJoiners) {
        joiner->Leave();
    }
    loop.RunUntil(
        [&] {
            for (WireParticipant* joiner : wireJoiners) {
                if (!joiner->Closed()) {
                    return false;
                }
            }
            return true;
        },
        NowNanos() + 2 * kSecond);
    for (const auto& p : participants) {
        p->Detach(loop);
    }
    participants.clear();
    server.Stop();
    return finish(clean ? 0 : 1, failure);
}

}  // namespace
}  // namespace bench

// CLI11 throws only for a malformed option table, which is fixed here; the run's own failures are
// caught below.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    CLI::App app{"Load generator: one channel, N participants, fan-out and idle workloads"};
    bench::Options options;
    app.add_option("--system", options.system, "system under test")
        ->required()
        ->check(CLI::IsMember({"parlix", "irc", "floor"}));
    app.add_option("--port", options.port, "TCP port of an IRC or floor server on 127.0.0.1");
    app.add_option("--adapter", options.adapter,
                   "Parlix joiners: the generator's own wire protocol on its one loop, or the "
                   "session library (a network thread each)")
        ->check(CLI::IsMember({"wire", "library"}));
    app.add_option("--participants,-n", options.participants, "participants in the channel")
        ->check(CLI::Range(2u, 65536u));
    app.add_option("--senders,-s", options.senders, "participants that send")
        ->check(CLI::Range(1u, 65535u));
    app.add_option("--lines,-m", options.lines, "lines each sender sends (0: no fan-out)");
    app.add_option("--rate", options.rate, "also run paced at this many lines/s in all (0: no)");
    app.add_option("--idle-seconds", options.idleSeconds, "idle window before the fan-out");
    app.add_option("--join-threads", options.joinThreads, "Parlix joiners joining at once")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--handshakes", options.handshakes,
                   "connections awaiting the server's first answer (default: 32 for Parlix's "
                   "wire joiners, 8 otherwise)")
        ->check(CLI::Range(1u, 65536u));
    app.add_option("--timeout", options.timeoutSeconds, "bound of each wait, in seconds");
    app.add_option("--label", options.label, "free text copied into the figures");
    app.add_option("--out", options.out, "append the figures as one JSON line to this file");
    app.add_option("server", options.server, "the server command, after --")->required();
    CLI11_PARSE(app, argc, argv);
    if (options.system != "parlix" && options.port == 0) {
        std::cerr << "parlix-loadgen: --port is required for " << options.system << "\n";
        return 2;
    }
    if (options.senders + 1 > options.participants) {
        std::cerr << "parlix-loadgen: need more participants than senders\n";
        return 2;
    }
    if (!bench::RaiseDescriptorLimit(options)) {
        return 2;
    }
    try {
        return bench::Run(options);
    } catch (const std::exception& error) {
        std::cerr << "parlix-loadgen: " << error.what() << "\n";
        return 1;
    }
}
