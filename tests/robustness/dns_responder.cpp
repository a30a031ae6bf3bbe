/*
 * Answers DNS queries over UDP on a thread of its own, for one name with at most one IPv4 and one
 * IPv6 address. The constructor binds the socket inside one of the lan's machines and starts the
 * thread only if that worked. The thread passes each datagram to Answer and sends back any reply
 * that is not empty. The first query for each pair of name and type is counted but gets no reply,
 * so a resolver has to ask again. The counts are shared with Queries under the mutex.
 */
#include "tests/robustness/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace parlix::robust {
namespace {

constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr int kNxDomain = 3;
// Enough for any test's resolver; the loop ends there even if the test forgets to.
constexpr int kMostQueries = 10000;

// Reads two bytes, high byte first. The casts keep a byte above 0x7f from being sign-extended
// where char is signed. The caller makes sure that at + 1 is inside the string.
int Get16(const std::string& s, std::size_t at) {
    return (static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]);
}

void Put16(std::string& s, int v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
}

// DNS names compare without regard to case, so the served name and each queried name are both
// lowered before they meet.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

DnsResponder::DnsResponder(Lan& lan, const std::string& machine, const std::string& address,
                           std::string name, std::string ipv4, std::string ipv6)
    : name_(Lower(std::move(name))), ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)) {
    lan.Inside(machine, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        if (fd < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        fd_ = fd;
    });
    if (fd_ >= 0) {
        server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
}

DnsResponder::~DnsResponder() {
    // Serve notices the stop request after at most one 100 ms poll. Left to the member's own
    // destructor, the join would come after the close below.
    server_ = {};  // stops and joins before the socket goes
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::map<std::string, int> DnsResponder::Queries() {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> out;
    for (const auto& [key, n] : seen_) {
        // Queries for other names are counted in seen_ too, but not reported here.
        if (key.first != name_) {
            continue;
        }
        std::string type = key.second == kTypeA      ? "A"
                           : key.second == kTypeAaaa ? "AAAA"
                                                     : std::to_string(key.second);
        out[type] += n;
    }
    return out;
}

void DnsResponder::Serve(std::stop_token stop) {
    // Only received datagrams count towards the limit; idle polls do not.
    for (int handled = 0; handled < kMostQueries && !stop.stop_requested();) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[1500];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n <= 0) {
            continue;
        }
        ++handled;
        std::string reply = Answer(std::string(buffer, static_cast<std::size_t>(n)));
        if (!reply.empty()) {
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLength);
        }
    }
}

std::string DnsResponder::Answer(const std::string& query) {
    // A query: a 12-byte header, one question (labels, type, class); anything after is ignored.
    if (query.size() < 12 || (query[2] & 0x80) || Get16(query, 4) != 1) {
        // Dropped without a reply: a datagram shorter than the header, one whose top flag bit
        // marks it as a response, or one without exactly one question.
        return {};
    }
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
        auto length = static_cast<std::uint8_t>(query[at]);
        // A label has at most 63 bytes; larger values, compression pointers among them, are
        // refused. At least one byte must follow the label, for the next length or the closing
        // zero.
        if (length > 63 || at + 1 + length >= query.size()) {
            return {};
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(query, at + 1, length);
        at += 1 + length;
    }
    // The closing zero, type and class take five bytes. This also catches a bare 12-byte header,
    // where the loop never ran.
    if (at + 5 > query.size()) {
        return {};
    }
    const std::size_t questionEnd = at + 5;
    const int type = Get16(query, at + 1);
    name = Lower(name);
    {
        std::lock_guard lock(mutex_);
        if (++seen_[{name, type}] == 1) {
            return {};  // the first of each is lost
        }
    }

    std::string rdata;
    // A known name without an address of the asked type gets a successful reply with no answers;
    // an unknown name gets the error code.
    bool known = name == name_;
    if (known && type == kTypeA && !ipv4_.empty()) {
        rdata.resize(4);
        inet_pton(AF_INET, ipv4_.c_str(), rdata.data());
    } else if (known && type == kTypeAaaa && !ipv6_.empty()) {
        rdata.resize(16);
        inet_pton(AF_INET6, ipv6_.c_str(), rdata.data());
    }
    std::string reply = query.substr(0, 2);                      // the query's id
    // With recursion desired, a known name gives 0x8580 and an unknown one 0x8583.
    Put16(reply, 0x8400 | (Get16(query, 2) & 0x0100) | 0x0080 |  // answer, authoritative, RD, RA
                     (known ? 0 : kNxDomain));
    Put16(reply, 1);                      // the question
    Put16(reply, rdata.empty() ? 0 : 1);  // answers
    Put16(reply, 0);
    Put16(reply, 0);
    reply.append(query, 12, questionEnd - 12);
    if (!rdata.empty()) {
        // The two top bits mark a pointer and the rest is offset 12, where the copied question
        // begins.
        Put16(reply, 0xc00c);  // the question's name
        Put16(reply, type);
        Put16(reply, 1);  // IN
        Put16(reply, 0);  // TTL 0: nothing keeps it
        Put16(reply, 0);
        Put16(reply, static_cast<int>(rdata.size()));
        reply += rdata;
    }
    return reply;
}

}  // namespace parlix::robust
