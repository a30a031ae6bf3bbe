/*
 * Runs the host as a child process and talks to it in lines of text: commands go to its input, and
 * its output is read first for the "ready" line and later for events. Memory, descriptors and
 * processor time come from /proc under the child's pid. The free functions pair this with wire
 * participants, turning frames into the same wording as the host's event lines, so that what a
 * watcher heard and what the host's queue showed can be compared as strings.
 */
#include "tests/robustness/host_process.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace parlix::robust {

HostProcess::HostProcess(std::uint16_t port, std::map<std::string, std::string> environment,
                         HostOptions options)
    : port_(port) {
    // try_emplace keeps a value the caller already set, so these are only defaults.
    environment.try_emplace("PARLIX_PORT", std::to_string(port));
    environment.try_emplace("PARLIX_BIND", options.bind);
    environment.try_emplace("PARLIX_SEARCH", options.bind);
    // The first word of the whole command is the program and the rest its arguments: with the
    // prefix {"/usr/bin/prlimit", "--nofile=96:96"}, prlimit runs and gets the limit, the peer
    // program, "host" and "Admin". With no prefix the peer program itself comes first.
    std::vector<std::string> command = options.prefix;
    command.insert(command.end(), {PeerProgram(), "host", "Admin"});
    std::string program = command.front();
    command.erase(command.begin());
    // Its own process group: the liveness tests stop it (see ChildProcess).
    process_ = std::make_unique<test::ChildProcess>(program, command, environment, true);
    // The 10 s apply to each line, not to the whole start. Lines other than "ready" and "failed"
    // are skipped; a read that yields nothing ends the loop with ready_ still false.
    for (auto line = process_->ReadLine(10s); line; line = process_->ReadLine(10s)) {
        std::istringstream in(*line);
        std::string word;
        in >> word;
        if (word == "ready") {
            in >> player_ >> root_;
            ready_ = true;
            break;
        }
        if (word == "failed") {
            return;
        }
    }
    if (ready_ && options.discover) {
        auto answer = options.search ? options.search(port) : Discover(port);
        if (answer) {
            instance_ = answer->answer.instance;
            fingerprint_ = answer->answer.fingerprint;
        } else {
            // Without an answer there is no instance GUID to join with, so a host that did start
            // still counts as not ready.
            ready_ = false;
        }
    }
}

HostProcess::~HostProcess() {
    if (Alive()) {
        // Asks for an orderly exit first and kills only after 3 s without one, so a hung host
        // cannot block the test program.
        process_->WriteLine("quit");
        if (!process_->Wait(3s)) {
            process_->Signal(SIGKILL);
        }
    }
    process_->Wait(3s);
}

bool HostProcess::Alive() {
    return !process_->Wait(0ms).has_value();
}

long HostProcess::RssKb() const {
    std::ifstream status("/proc/" + std::to_string(process_->Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the
            // unit.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

long HostProcess::Fds() const {
    std::string path = "/proc/" + std::to_string(process_->Pid()) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        return -1;
    }
    long n = 0;
    while (dirent* e = readdir(dir)) {
        // Leaves out "." and "..". The descriptor opened for this listing belongs to the test
        // process, so it does not add to the host's count.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

long HostProcess::CpuMs() const {
    std::ifstream stat("/proc/" + std::to_string(process_->Pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses, so fields can be counted reliably only after the last one.
    auto close = all.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skips ") " so that the first word read is field 3, which is why the loop counts from 3;
    // utime is field 14 and stime field 15.
    std::istringstream in(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        }
        if (i == 15) {
            stime = std::stol(field);
        }
    }
    // Clock ticks to milliseconds: at 100 ticks per second, 250 ticks are 2500 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

void HostProcess::Command(const std::string& line) {
    process_->WriteLine(line);
}

std::vector<std::string> HostProcess::Events(std::chrono::milliseconds wait,
                                             const std::string& until) {
    std::vector<std::string> out;
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        // Each read gets only what remains of `wait`, so a steady stream of lines cannot stretch
        // the total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = process_->ReadLine(left);
        if (!line) {
            break;
        }
        // Stored before the comparison, so the `until` line is the last element when it was seen;
        // callers that don't want it must filter it out.
        out.push_back(*line);
        if (!until.empty() && *line == until) {
            break;
        }
    }
    return out;
}

std::string Describe(const Received& f) {
    auto id = [](DPID v) { return std::to_string(v); };
    if (auto* c = f.As<wire::Chat>()) {
        return "chat " + id(c->from) + " " + std::string(c->text);
    }
    if (auto* n = f.As<wire::NameSet>()) {
        return "name " + id(n->id) + " " + std::string(n->name);
    }
    if (auto* p = f.As<wire::PlayerCreated>()) {
        return "create player " + id(p->id) + " " + std::string(p->name);
    }
    if (auto* d = f.As<wire::PlayerDestroyed>()) {
        return "destroy player " + id(d->id);
    }
    if (auto* a = f.As<wire::MemberAdded>()) {
        return "add " + id(a->group) + " " + id(a->player);
    }
    if (auto* r = f.As<wire::MemberRemoved>()) {
        return "delete " + id(r->group) + " " + id(r->player);
    }
    return "frame type " + std::to_string(static_cast<int>(f.Type()));
}

DPID EnterRoot(WirePeer& p, HostProcess& host, const std::string& source, std::string_view name) {
    // Set before Connect, so that the expected certificate is known when the connection is made.
    p.hostFingerprint = host.Fingerprint();
    if (!p.Connect(host.Port(), source)) {
        return 0;
    }
    DPID id = p.JoinAsPlayer(host.Instance(), name);
    if (id == 0) {
        return 0;
    }
    auto r = p.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), id);
    // A player that was created but refused by the root group also yields 0, so a nonzero id means
    // both steps succeeded.
    return r && r->result == DP_OK ? id : 0;
}

std::map<DPID, std::string> NamesAtTheHost(HostProcess& host, const std::string& source) {
    WirePeer look;
    look.hostFingerprint = host.Fingerprint();
    std::map<DPID, std::string> names;
    EXPECT_TRUE(look.Connect(host.Port(), source));
    EXPECT_EQ(look.Join(host.Instance()), JoinOutcome::Joined);
    for (const Received& f : look.snapshot) {
        if (auto* p = f.As<wire::SnapshotPlayer>()) {
            names[p->id] = std::string(p->name);
        }
    }
    EXPECT_TRUE(look.LeaveInOrder());
    return names;
}

std::vector<std::string> HeardUntilMarker(HostProcess& host, WirePeer& watcher, DPID watcherPlayer,
                                          const std::string& marker) {
    std::vector<std::string> heard;
    // The marker goes through the host first. Once the watcher has read it, the watcher sends the
    // same text back, which closes the host's side of the account in turn.
    host.Command("all " + marker);
    bool found = false;
    for (auto deadline = Clock::now() + 10s; !found && Clock::now() < deadline;) {
        auto f = watcher.Read(1000ms);
        if (!f) {
            // A second without a frame is not the end; only the marker or the 10 s deadline stops
            // the loop.
            continue;
        }
        if (auto* c = f->As<wire::Chat>(); c && c->text == marker) {
            found = true;
        } else if (f->Type() != wire::FrameType::Heartbeat) {
            heard.push_back("watcher: " + Describe(*f));
        }
    }
    EXPECT_TRUE(found) << "the watcher never heard marker " << marker;
    watcher.Send(wire::ChatSend{watcherPlayer, host.Root(), marker});
    const std::string hostMarker = "chat " + std::to_string(watcherPlayer) + " " + marker;
    found = false;
    // Events returns the marker line along with those before it, so it is taken out here and
    // serves as proof that the queue was read far enough.
    for (auto& line : host.Events(10000ms, hostMarker)) {
        if (line == hostMarker) {
            found = true;
        } else {
            heard.push_back("host: " + line);
        }
    }
    EXPECT_TRUE(found) << "the host's queue never showed marker " << marker;
    return heard;
}

std::size_t HostProcess::Drain() {
    std::size_t n = 0;
    // A zero wait takes only what is already there and stops at the first read that gives no line.
    while (n < 1000000 && process_->ReadLine(0ms)) {  // bounded, should it never stop printing
        ++n;
    }
    return n;
}

}  // namespace parlix::robust
