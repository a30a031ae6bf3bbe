// parlix-bench-floor: the cheapest relay this machine can run, as the physical reference for the
// fan-out benchmark. It reads complete lines from a socket and writes them to every other socket,
// nothing more: no protocol, no per-line work. It greets each connection with one line once that
// connection receives everything (the generator's join signal). Binds 127.0.0.1 only; one thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// A reader that falls this far behind is dropped, so that one stalled socket cannot grow the
// relay without bound.
constexpr std::size_t kMaxBacklog = 64u << 20;

// State of one connection. After Write returns with the client still connected, wantWrite is true
// exactly when backlog holds bytes.
struct Client {
    int fd = -1;
    std::string partial;  // bytes after the last complete line
    std::string backlog;  // what the socket did not take yet
    bool wantWrite = false;
};

// Relays between the sockets in clients_, keyed by descriptor. Read cuts the input into whole
// lines and passes them to Write for every other client. Both may call Drop, which erases the
// Client, so a reference to it must not be used after that.
class Floor {
  public:
    explicit Floor(int listener) : listener_(listener), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        Watch(listener_, EPOLLIN);
    }

    void Run() {
        std::vector<epoll_event> ready(512);
        for (;;) {
            const int count = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), -1);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            for (int i = 0; i < count; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener_) {
                    Accept();
                    continue;
                }
                auto found = clients_.find(fd);
                // An earlier event in the same batch may have led to this client being dropped.
                if (found == clients_.end()) {
                    continue;
                }
                if (ready[i].events & EPOLLOUT) {
                    // Empty input means: only flush the backlog.
                    Write(found->second, {});
                }
                // The client is looked up again because the Write above may have dropped it.
                // Hang-ups and errors go to Read too, where read reports them.
                if (clients_.count(fd) && (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                    Read(fd);
                }
            }
        }
    }

  private:
    void Watch(int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epoll_, op, fd, &ev);
    }

    // The listener does not block, so this takes connections until accept4 has no more to give.
    void Accept() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            int one = 1;
            // Turns off Nagle's algorithm, so that short lines leave at once instead of waiting to
            // be joined with later ones.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Client& client = clients_[fd];
            client.fd = fd;
            Watch(fd, EPOLLIN);
            // The greeting comes after the client is in clients_, so lines read from now on are
            // relayed to it.
            Write(client, "ok\n");
        }
    }

    void Drop(int fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        clients_.erase(fd);
    }

    // Reads one chunk per wake-up. Epoll is level-triggered here, so bytes left in the socket
    // bring the next event, and other clients get their turn between chunks.
    void Read(int fd) {
        char chunk[64 * 1024];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // Zero means the peer closed its side; an unfinished line in partial goes away with the
        // client.
        if (got <= 0) {
            Drop(fd);
            return;
        }
        Client& sender = clients_[fd];
        std::string_view data(chunk, static_cast<std::size_t>(got));
        const auto lastEnd = data.rfind('\n');
        if (lastEnd == std::string_view::npos) {
            sender.partial.append(data);
            return;
        }
        // Whole lines only, in one write per receiver.
        std::string block;
        // With "ab" held in partial and "c\nde" just read, "abc\n" is sent on and "de" becomes the
        // new partial. If nothing was held, lines points straight into chunk and no copy is made.
        std::string_view lines = data.substr(0, lastEnd + 1);
        if (!sender.partial.empty()) {
            block = std::move(sender.partial);
            block.append(lines);
            lines = block;
            sender.partial.clear();
        }
        sender.partial.assign(data.substr(lastEnd + 1));
        // The targets are listed first because Write may drop a client and erase it from clients_,
        // which would break a loop running over the map.
        targets_.clear();
        for (auto& [otherFd, other] : clients_) {
            if (otherFd != fd) {
                targets_.push_back(otherFd);
            }
        }
        for (const int target : targets_) {
            auto found = clients_.find(target);
            if (found != clients_.end()) {
                Write(found->second, lines);
            }
        }
    }

    // Appends bytes behind the backlog and writes as much as the socket takes.
    void Write(Client& client, std::string_view bytes) {
        // With nothing waiting, the bytes go straight to the socket without a copy. With a backlog
        // they have to queue behind it, or they would overtake older lines.
        if (client.backlog.empty() && !bytes.empty()) {
            const ssize_t put = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                Drop(client.fd);
                return;
            }
            // A full socket returns -1 with EAGAIN; nothing is removed then, and all the bytes
            // move to the backlog.
            bytes.remove_prefix(put > 0 ? static_cast<std::size_t>(put) : 0);
            if (bytes.empty()) {
                return;
            }
        }
        client.backlog.append(bytes);
        while (!client.backlog.empty()) {
            const ssize_t put =
                send(client.fd, client.backlog.data(), client.backlog.size(), MSG_NOSIGNAL);
            if (put > 0) {
                client.backlog.erase(0, static_cast<std::size_t>(put));
                continue;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                Drop(client.fd);
                return;
            }
            break;
        }
        // Checked after the socket took what it could, so only bytes really left waiting count
        // towards the limit.
        if (client.backlog.size() > kMaxBacklog) {
            Drop(client.fd);
            return;
        }
        // EPOLLOUT is watched only while bytes wait; a writable socket would otherwise wake the
        // loop without pause. The kernel is told only when the need changes.
        const bool want = !client.backlog.empty();
        if (want != client.wantWrite) {
            client.wantWrite = want;
            Watch(client.fd, EPOLLIN | (want ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
        }
    }

    int listener_;
    int epoll_;
    std::unordered_map<int, Client> clients_;
    std::vector<int> targets_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: parlix-bench-floor --port PORT (binds 127.0.0.1)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Text that is not a number gives 0, which the range check below refuses.
    const long port = std::strtol(argv[2], nullptr, 10);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The range is tested before bind, so a port cut short by the cast above is never bound: 70000
    // would have become 4464.
    if (port <= 0 || port > 65535 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        std::fprintf(stderr, "parlix-bench-floor: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    // Run loops forever, so the relay ends only when the process is stopped.
    Floor(listener).Run();
}
