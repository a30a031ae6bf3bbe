/*
 * Turns the search targets into UDP destinations, sends each the same search packet on its own
 * timetable, and turns the answers into sessions that a caller takes one by one. Start opens the
 * sockets and begins the name lookups; from then on SendDue re-arms one timer, while Wait re-arms
 * a read on each socket and passes datagrams to OnDatagram. Findings, known sessions and the queue
 * of found ones share one mutex and one condition variable, through which the network side wakes
 * Next. The object must be owned by a shared_ptr before Start, and Stop must run to end the socket
 * waits.
 */
#include "session/discovery/session_searcher.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "session/net/bind_socket.h"
#include "session/net/local_interfaces.h"

namespace parlix::session {
namespace {

// How much a finding says about a destination; a later one replaces an earlier one of less.
constexpr int kSendFailed = 1;
// Zero stays free for a destination that has said nothing, which is what the two "silent" tests
// look for; NobodyOnLoopback takes this weight or a failed send as a no.
constexpr int kIcmpError = 2;
constexpr int kWrongAnswer = 3;
constexpr int kAnswered = 4;

std::string Text(const asio::ip::udp::endpoint& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

bool IsLocalhost(std::string name) {
    // The cast keeps std::tolower defined for bytes above 127, which are negative where char is
    // signed.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "localhost" || name == "localhost.";
}

}  // namespace

SessionSearcher::SessionSearcher(asio::io_context& io, GUID application,
                                 std::vector<SearchTarget> targets, std::uint16_t defaultPort,
                                 SearchHolds holds)
    : io_(io),
      application_(application),
      targets_(std::move(targets)),
      defaultPort_(defaultPort),
      holds_(holds),
      nonce_(std::random_device{}()),
      socket4_(io),
      socket6_(io),
      timer_(io) {}

void SessionSearcher::Start() {
    // Filled before the first destination is added and not changed afterwards, so Next, which
    // looks at it only for a destination it finds under the mutex, sees it complete.
    localAddresses_ = LocalAddresses();
    asio::error_code ec;
    // The IPv4 socket is used even when its bind failed: sending binds it to a port of the
    // kernel's choice.
    OpenAndBind(socket4_, {asio::ip::udp::v4(), 0}, {.broadcast = true});
    if (socket4_.is_open()) {
        datagram::ReportErrors(socket4_, ec);
        Wait(socket4_, buffer4_);
    }
    if (!OpenAndBind(socket6_, {asio::ip::udp::v6(), 0})) {
        datagram::ReportErrors(socket6_, ec);
        Wait(socket6_, buffer6_);
    }
    for (const SearchTarget& t : targets_) {
        // A port of 0 means the target named none.
        std::uint16_t port = t.port ? t.port : defaultPort_;
        if (t.lan) {
            auto lan = LanDestinations();
            for (const LanDestination& d : lan) {
                AddDestination({d.address, port},
                               std::string("lan, ") + (d.multicast ? "multicast" : "broadcast") +
                                   " on " + d.interfaceName,
                               false, std::nullopt);
            }
            // Without this note a search of `lan` alone would leave Report with no line to explain
            // the silence.
            if (lan.empty()) {
                std::lock_guard lock(mutex_);
                notes_.push_back("lan: no network interface is up");
            }
            continue;
        }
        // Both loopback addresses are searched without a lookup, so a host listening on just one
        // family is still reached.
        if (IsLocalhost(t.host)) {
            AddDestination({asio::ip::address_v4::loopback(), port}, t.host, true, t.pin);
            AddDestination({asio::ip::address_v6::loopback(), port}, t.host, true, t.pin);
            continue;
        }
        auto address = asio::ip::make_address(t.host, ec);
        if (!ec) {
            // The label is empty because Report prints the address anyway.
            AddDestination({address, port}, {}, true, t.pin);
            continue;
        }
        std::size_t index;
        {
            // The entry goes in before its lookup starts, so a result always finds it. It is
            // referred to by index, since later targets may grow the vector and move its elements.
            std::lock_guard lock(mutex_);
            index = lookups_.size();
            lookups_.push_back(Lookup{t.host, port, t.pin, nullptr, 2, {}, false});
        }
        // The result comes back to the network thread, unless the search has ended by then.
        auto lookup = NameLookup::Start(
            t.host, [weak = weak_from_this(), &io = io_, index](NameLookup::Result r) {
                // Only a weak pointer travels with the lookup, so a slow name server does not keep
                // the searcher alive; the io_context is held by reference and has to outlive the
                // lookup.
                asio::post(io, [weak, index, r = std::move(r)] {
                    if (auto self = weak.lock()) {
                        self->OnLookup(index, r);
                    }
                });
            });
        std::lock_guard lock(mutex_);
        // Kept so that Stop can cancel it. OnLookup does not use this handle.
        lookups_[index].lookup = std::move(lookup);
    }
    // One pass sends the first search to every destination added above, as the timetable begins at
    // 0 ms.
    SendDue();
}

// Endpoints stay unique here: a repeat keeps the first label, timetable and pin, and can only
// supply a pin that was lacking. Takes the mutex, so callers must not hold it.
void SessionSearcher::AddDestination(const asio::ip::udp::endpoint& to, std::string label,
                                     bool unicast, std::optional<Fingerprint> pin) {
    std::lock_guard lock(mutex_);
    auto same = std::find_if(destinations_.begin(), destinations_.end(),
                             [&](const Destination& d) { return d.to == to; });
    if (same != destinations_.end()) {
        // Named twice (a name and its address): a pin on either holds.
        if (pin && !same->pin) {
            same->pin = pin;
        }
        return;
    }
    Destination d;
    d.to = to;
    d.label = std::move(label);
    d.unicast = unicast;
    d.pin = pin;
    // Each destination counts from its own start, so an address looked up two seconds late still
    // gets the whole timetable.
    d.first = Clock::now();
    destinations_.push_back(std::move(d));
}

// Runs once for each result of a lookup, which counts on two, one per address family. The
// addresses of one family are searched without waiting for the other.
void SessionSearcher::OnLookup(std::size_t index, const NameLookup::Result& result) {
    if (stopped_) {
        return;
    }
    std::string name;
    std::uint16_t port;
    std::optional<Fingerprint> pin;
    {
        // What is needed below is copied out under the lock, because AddDestination locks the same
        // mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        Lookup& l = lookups_[index];
        pin = l.pin;
        --l.pending;
        if (!result.error.empty()) {
            l.errors.push_back(result.error);
        }
        if (!result.addresses.empty()) {
            l.found = true;
        }
        name = l.name;
        port = l.port;
    }
    for (const auto& a : result.addresses) {
        AddDestination({a, port}, name, true, pin);
    }
    SendDue();
}

// Gives the time of the next search from the number already sent. With 2 sent it is 750 ms after
// the first; with 5 sent the table is used up and it is 3250 + 1500 * 1 = 4750 ms, with 6 it is
// 6250 ms.
SessionSearcher::Clock::time_point SessionSearcher::NextSend(const Destination& d) const {
    constexpr std::size_t scheduled = std::size(kSearchSchedule);
    if (d.sent < scheduled) {
        return d.first + kSearchSchedule[d.sent];
    }
    return d.first + kSearchSchedule[scheduled - 1] +
           kSearchRepeat * static_cast<int>(d.sent - scheduled + 1);
}

// Sends at most one packet per destination, then sets the timer for the earliest next one. Start,
// OnLookup and the timer itself all call it, and calling it early is harmless because nothing is
// due yet.
void SessionSearcher::SendDue() {
    if (stopped_) {
        return;
    }
    wire::Bytes packet = wire::EncodeSearch({application_, nonce_});
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::pair<asio::ip::udp::endpoint, std::string>> failures;
    {
        std::lock_guard lock(mutex_);
        for (Destination& d : destinations_) {
            if (NextSend(d) <= now) {
                // Counted even if the send fails; otherwise the destination would stay due and the
                // timer would fire again at once, without end.
                ++d.sent;
                auto& s = d.to.address().is_v6() ? socket6_ : socket4_;
                // This error stands when the family's socket is not open, so such a destination is
                // reported as one that cannot be sent to.
                asio::error_code ec = asio::error::address_family_not_supported;
                if (s.is_open()) {
                    // An ICMP error still pending from an earlier send could otherwise fail this
                    // one and be blamed on the wrong destination.
                    datagram::ClearPendingError(s);
                    ec.clear();
                    s.send_to(asio::buffer(packet), d.to, 0, ec);
                }
                if (ec) {
                    // Collected for later, since Note takes the mutex held here.
                    failures.emplace_back(d.to, "cannot send: " + ec.message());
                }
            }
            auto at = NextSend(d);
            if (!next || at < *next) {
                next = at;
            }
        }
    }
    for (auto& [to, what] : failures) {
        Note(to, std::move(what), kSendFailed);
    }
    // No destination yet, as when every target is a name still being looked up: OnLookup calls
    // again and sets the timer then.
    if (!next) {
        return;
    }
    // Setting a new expiry cancels the wait already pending, whose handler then gets an error and
    // sends nothing, so the calls do not add up to several timers.
    timer_.expires_at(*next);
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) {
            self->SendDue();
        }
    });
}

// Records a finding for the destination with exactly this endpoint; one from an unknown address
// changes nothing. Equal weight replaces, so the latest of a kind is kept: an ICMP error (2)
// overwrites a failed send (1) but not a wrong answer (3).
void SessionSearcher::Note(const asio::ip::udp::endpoint& to, std::string seen, int weight) {
    {
        std::lock_guard lock(mutex_);
        for (Destination& d : destinations_) {
            if (d.to == to && weight >= d.weight) {
                d.seen = std::move(seen);
                d.weight = weight;
                break;
            }
        }
    }
    // Next must look again even without a new session, since a refusal on loopback can end its
    // hold.
    ready_.notify_all();
}

// Waits for one readable event and then waits again. The handler holds a shared pointer, which
// keeps the socket and buffer it refers to alive, so the searcher cannot be destroyed until Stop
// ends this chain.
void SessionSearcher::Wait(asio::ip::udp::socket& socket, std::array<std::uint8_t, 1500>& buffer) {
    socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this(), &socket, &buffer](const asio::error_code& ec) {
                          // A handler already queued when Stop closes the socket still arrives
                          // without an error, hence the other two tests.
                          if (ec || self->stopped_ || !socket.is_open()) {
                              return;
                          }
                          // The network's errors first: an ICMP error also makes the next
                          // receive fail once, which is then nothing to report.
                          while (auto error = datagram::ReadError(socket)) {
                              self->Note(error->destination, error->what, kIcmpError);
                          }
                          // The bound gives other handlers their turn under a flood; datagrams
                          // left over make the next wait complete at once.
                          for (int i = 0; i < 64; ++i) {
                              asio::error_code rec;
                              auto received = datagram::Receive(socket, buffer, rec);
                              if (received) {
                                  self->OnDatagram(*received, {buffer.data(), received->size});
                              } else if (!rec) {
                                  // Neither a datagram nor an error means the socket is drained;
                                  // after an error the loop tries again.
                                  break;
                              }
                          }
                          self->Wait(socket, buffer);
                      });
}

// Filters an answer by format, nonce and application, then by pin, and only then lists the session
// or adds an address to it. A session is recognised by its instance, not by where it answered
// from.
void SessionSearcher::OnDatagram(const datagram::Received& received,
                                 std::span<const std::uint8_t> bytes) {
    auto a = wire::DecodeAnswer(bytes);
    if (!a) {
        Note(received.from, "answered, but not as a Parlix session", kWrongAnswer);
        return;
    }
    if (a->nonce != nonce_) {
        return;  // an answer to another search
    }
    if (!(a->application == application_)) {
        Note(received.from, "answered for another application", kWrongAnswer);
        return;
    }
    std::ostringstream what;
    what << "session \"" << a->name << "\" (" << a->currentPlayers << "/" << a->maxPlayers
         << " players" << (a->available ? "" : ", not open to new players") << ")";
    // What the destinations saw and the sessions found change together: a reader that sees its
    // loopback destination answered finds the session too.
    std::unique_lock lock(mutex_);
    auto known = std::find_if(known_.begin(), known_.end(),
                              [&](const Known& k) { return k.instance == a->instance; });
    // False for a repeated session and also once the limit is reached; in that case the
    // destinations still record the answer, but nothing is listed.
    bool fresh = known == known_.end() && known_.size() < kMaxSessionsPerSearch;
    {
        for (Destination& d : destinations_) {
            if (!d.unicast || !(d.to == received.from) || !d.pin || *d.pin == a->fingerprint) {
                continue;
            }
            // Not the host the user pinned: not listed, and said, so that a user who expected it
            // sees why. (An answer is no proof either way; the join checks the certificate.)
            d.seen = "answered, but with certificate fingerprint " +
                     FingerprintHex(a->fingerprint) + ", not the pinned " + FingerprintHex(*d.pin);
            d.weight = kAnswered;
            if (fresh) {
                // Said once, and not listed from any other address either.
                known_.push_back({a->instance, a->fingerprint, {}, false});
                mismatches_.push_back(Text(received.from) + ": " + what.str() +
                                      " has certificate fingerprint " +
                                      FingerprintHex(a->fingerprint) + ", but PARLIX_SEARCH pins " +
                                      FingerprintHex(*d.pin) + "; it is not listed");
            }
            return;
        }
    }
    {
        bool reached = false;
        for (Destination& d : destinations_) {
            // A destination searched directly shows its latest answer; a broadcast or multicast
            // one keeps its first, whichever host sent it.
            if (d.unicast && d.to == received.from) {
                reached = true;
                d.seen = "answered: " + what.str();
                d.weight = kAnswered;
            } else if (!d.unicast && d.weight < kAnswered &&
                       d.to.address().is_v6() == received.from.address().is_v6()) {
                // An answer to a broadcast or multicast search comes from the host's address.
                d.seen = "answered by " + Text(received.from) + ": " + what.str();
                d.weight = kAnswered;
            }
        }
        // Where a search went to one address, the join goes where it went (through any port
        // map on the way); an answer to a broadcast or multicast says which port its host
        // takes joins on.
        asio::ip::tcp::endpoint at{received.from.address(),
                                   reached ? received.from.port() : a->tcpPort};
        if (fresh) {
            DiscoveredSession f;
            f.name = std::string(a->name);
            f.answer = *a;
            // The view is cleared because it refers to the receive buffer, which the next datagram
            // overwrites; the copy in `name` is the one to read.
            f.answer.name = {};
            f.local = IsLocalAddress(received.from.address(), localAddresses_);
            f.endpoints.push_back(at);
            f.answeredAt = Clock::now();
            // Set once for the whole search: the hold for local sessions is measured from here,
            // not from each session's own answer.
            if (!firstAnswer_) {
                firstAnswer_ = f.answeredAt;
            }
            // This may reallocate known_ and invalidate `known`, which is not used again on this
            // path.
            known_.push_back({a->instance, a->fingerprint, {at}, true});
            found_.push_back(std::move(f));
        } else if (known != known_.end() && known->fingerprint == a->fingerprint) {
            // Another address of a session already found; one with another certificate is not
            // the same host's (or is forged), and the join would not take it.
            AddEndpoint(*known, at);
        }
    }
    lock.unlock();
    ready_.notify_all();
}

// Expects the mutex to be held. The address goes into the lasting record and into the queued copy;
// once Next has handed the session over, only the record grows, and Endpoints reads that.
void SessionSearcher::AddEndpoint(Known& known, const asio::ip::tcp::endpoint& at) {
    if (!known.listed || known.endpoints.size() >= kMaxAddressesPerSession ||
        std::find(known.endpoints.begin(), known.endpoints.end(), at) != known.endpoints.end()) {
        return;
    }
    known.endpoints.push_back(at);
    for (DiscoveredSession& f : found_) {
        if (f.answer.instance == known.instance) {
            f.endpoints.push_back(at);
        }
    }
}

std::vector<asio::ip::tcp::endpoint> SessionSearcher::Endpoints(const GUID& instance) {
    std::lock_guard lock(mutex_);
    for (const Known& k : known_) {
        if (k.instance == instance) {
            return k.endpoints;
        }
    }
    return {};
}

// Like the three other const tests below, reads destinations_ without locking, so the caller must
// hold the mutex. A destination not yet searched does not count as silent.
bool SessionSearcher::OtherFamilySilent(bool v6) const {
    return std::any_of(destinations_.begin(), destinations_.end(), [&](const Destination& d) {
        return d.to.address().is_v6() != v6 && d.sent > 0 && d.weight == 0;
    });
}

void SessionSearcher::Stop() {
    // Set first, so that queued handlers and late lookup results return without touching the
    // closed sockets.
    stopped_ = true;
    asio::error_code ec;
    timer_.cancel();
    socket4_.close(ec);
    socket6_.close(ec);
    // The handles are copied out so that Cancel is called without the mutex held.
    std::vector<std::shared_ptr<NameLookup>> lookups;
    {
        std::lock_guard lock(mutex_);
        for (auto& l : lookups_) {
            if (l.lookup) {
                lookups.push_back(l.lookup);
            }
        }
    }
    for (auto& l : lookups) {
        l->Cancel();
    }
}

bool SessionSearcher::LoopbackSilent() const {
    return std::any_of(destinations_.begin(), destinations_.end(), [](const Destination& d) {
        return d.to.address().is_loopback() && d.sent > 0 && d.weight == 0;
    });
}

bool SessionSearcher::MayReachThisMachine() const {
    return std::any_of(destinations_.begin(), destinations_.end(), [&](const Destination& d) {
        return !d.unicast || IsLocalAddress(d.to.address(), localAddresses_);
    });
}

bool SessionSearcher::NobodyOnLoopback() const {
    bool any = false;
    for (const Destination& d : destinations_) {
        if (!d.to.address().is_loopback()) {
            continue;
        }
        if (d.weight != kIcmpError && d.weight != kSendFailed) {
            return false;
        }
        any = true;
    }
    return any;
}

// Each pass picks a candidate and works out afresh when it may go. With the default holds, a
// remote session that answers first at 0 ms is held to 40 ms, and to 250 ms if loopback is still
// silent then; an ICMP error from the only loopback destination at 60 ms wakes the wait and
// releases it.
std::optional<DiscoveredSession> SessionSearcher::Next(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (true) {
        auto best = std::find_if(found_.begin(), found_.end(),
                                 [](const DiscoveredSession& f) { return f.local; });
        bool local = best != found_.end();
        if (!local) {
            best = found_.begin();
        }
        auto now = Clock::now();
        // The clock's epoch lies in the past, so unless a hold below applies the candidate goes at
        // once.
        Clock::time_point release{};
        if (firstAnswer_ && MayReachThisMachine() && !NobodyOnLoopback()) {
            release = *firstAnswer_ + holds_.local;
            if (now >= release && LoopbackSilent()) {
                release = *firstAnswer_ + holds_.localLimit;
            }
        }
        if (best != found_.end() && !local) {
            // One family has answered; the other, still silent, may be the one that connects.
            const auto& endpoints = best->endpoints;
            // An entry is queued with its first endpoint already in it, so front() always has one.
            bool v6 = endpoints.front().address().is_v6();
            bool oneFamily = std::all_of(endpoints.begin(), endpoints.end(),
                                         [&](const auto& e) { return e.address().is_v6() == v6; });
            if (oneFamily && OtherFamilySilent(v6)) {
                // Counted from this session's own answer; the later of the two holds wins.
                release = std::max(release, best->answeredAt + holds_.otherFamily);
            }
        }
        // The deadline overrides every hold, so a session still held back is returned then and not
        // lost.
        if (best != found_.end() && (local || now >= release || now >= deadline)) {
            DiscoveredSession f = std::move(*best);
            // Its record in known_ stays, so a later answer from the same instance does not queue
            // it again.
            found_.erase(best);
            return f;
        }
        if (now >= deadline) {
            return std::nullopt;
        }
        // Woken early by an answer or by news from a destination.
        ready_.wait_until(lock, found_.empty() ? deadline : std::min(deadline, release));
    }
}

std::vector<std::string> SessionSearcher::Mismatches() {
    std::lock_guard lock(mutex_);
    return mismatches_;
}

std::vector<std::string> SessionSearcher::Report() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = notes_;
    for (const Lookup& l : lookups_) {
        // The addresses of a name that was found have their own lines among the destinations
        // below.
        if (l.found) {
            continue;
        }
        std::string line = l.name + ":" + std::to_string(l.port) + ": ";
        // Blames the time-out only while a family is still outstanding and none has failed;
        // otherwise the first error is shown, or "no address" if both came back empty without one.
        if (l.pending > 0 && l.errors.empty()) {
            line += "DNS failure (no answer from the name servers in time)";
        } else {
            line += "DNS failure (" +
                    (l.errors.empty() ? std::string("no address") : l.errors.front()) + ")";
        }
        lines.push_back(std::move(line));
    }
    for (const Destination& d : destinations_) {
        std::string line = Text(d.to);
        if (!d.label.empty()) {
            line += " (" + d.label + ")";
        }
        lines.push_back(line + ": " + d.seen);
    }
    return lines;
}

}  // namespace parlix::session
