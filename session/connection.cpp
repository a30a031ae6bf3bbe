#include "session/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "session/tls_identity.h"

namespace parlix::session {
namespace {
// A connection starts with room for two largest frames, so that a socket that never becomes a
// busy participant costs little; a read that fills the buffer doubles it, up to the maximum.
constexpr std::size_t kInitialReadBuffer = 2 * (wire::kFrameHeaderSize + wire::kMaxFrameBody);
constexpr std::size_t kMaxReadBuffer = 64 * 1024;
// One write gathers at most this much (one TLS record's most); a larger round buys no speed on
// loopback or a LAN, and every connection of a busy host keeps a buffer of this size while its
// backlog lasts.
constexpr std::size_t kMaxWriteBytes = 16 * 1024;
// A drained connection gives back a write buffer larger than this, so that one burst does not
// leave every participant's connection holding its peak.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024;
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t backlogLimit, Security security)
    : socket_(std::move(socket)),
      security_(std::move(security)),
      heartbeat_(socket_.get_executor()),
      resume_(socket_.get_executor()),
      backlogLimit_(backlogLimit),
      readBuffer_(kInitialReadBuffer) {
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void Connection::Start(Handler* handler) {
    handler_ = handler;
    open_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    Handshake();
}

void Connection::Handshake() {
    if (kPlaintextBenchmarkBuild) {
        Begin();
        return;
    }
    if (security_.end == Security::End::Joiner) {
        StartTls();
        return;
    }
    SniffFirstByte();
}

void Connection::SniffFirstByte() {
    // A TLS connection opens with a handshake record (0x16). A joiner of the unencrypted
    // version opens with a frame's length, whose first byte is never 0x16 for a Hello: it gets
    // its refusal in frames it can read.
    socket_.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            if (!self->open_) {
                return;
            }
            if (ec) {
                self->Close("TLS handshake failed: " + ec.message());
                return;
            }
            std::uint8_t first = 0;
            ssize_t n = ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                self->SniffFirstByte();
                return;
            }
            if (n <= 0) {
                self->Close(n == 0 ? "closed before the TLS handshake"
                                   : "TLS handshake failed: " + std::string(std::strerror(errno)));
                return;
            }
            if (first == kTlsHandshakeRecord) {
                self->StartTls();
            } else {
                self->Begin();  // unencrypted: the handler refuses it
            }
        });
}

int Connection::HandshakeProgress() {
    if (handshakeDone_) {
        return 2;
    }
    if (!firstByteSeen_ && !tls_ && open_) {
        std::uint8_t first = 0;
        firstByteSeen_ = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    return firstByteSeen_ || tls_ ? 1 : 0;
}

void Connection::StartTls() {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket_),
                                                                      *security_.context);
    bool joiner = security_.end == Security::End::Joiner;
    if (joiner) {
        // Only the fingerprint vouches for the host: a self-signed certificate is expected, and
        // any certificate above the host's own in a chain is not looked at.
        tls_->set_verify_callback([this](bool, asio::ssl::verify_context& context) {
            X509_STORE_CTX* store = context.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) != 0) {
                return true;
            }
            presented_ = CertificateFingerprint(X509_STORE_CTX_get_current_cert(store));
            return *presented_ == security_.expected;
        });
    }
    tls_->async_handshake(joiner ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
                          [self = shared_from_this()](const asio::error_code& ec) {
                              if (!self->open_) {
                                  return;
                              }
                              if (ec) {
                                  self->Close(self->HandshakeFailure(ec));
                                  return;
                              }
                              self->Begin();
                          });
}

std::string Connection::HandshakeFailure(const asio::error_code& ec) const {
    if (presented_ && *presented_ != security_.expected) {
        return "the host's certificate has fingerprint " + FingerprintHex(*presented_) +
               ", not the " + FingerprintHex(security_.expected) +
               " its search reported (another host took the connection)";
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return "TLS handshake failed: the other end closed the connection (it may speak an "
               "older, unencrypted protocol version)";
    }
    if (ec == asio::error::connection_reset) {
        return "TLS handshake failed: the connection was reset";
    }
    return "TLS handshake failed: " + ec.message();
}

void Connection::Begin() {
    handshakeDone_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    ReadMore();
    Tick();
    WriteMore();
}

void Connection::SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge) {
    backlogGauge_ = std::move(gauge);
    PublishBacklog();
}

void Connection::Send(wire::SharedBytes frame) {
    if (!open_ || closing_ || sendEnded_) {
        return;
    }
    backlogBytes_ += frame->size();
    PublishBacklog();
    writeQueue_.push_back(std::move(frame));
    if (backlogBytes_ > backlogLimit_) {
        Close("backlog over the cap (peer not reading)");
        return;
    }
    // Written once the handlers already waiting have run: what they add for this connection
    // (the announcements of a burst of joins, many lines) goes out in the same write, which
    // through TLS is one record.
    if (writing_ || flushPosted_) {
        return;
    }
    flushPosted_ = true;
    asio::post(Socket().get_executor(), [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->WriteMore();
    });
}

void Connection::HoldFrame(std::chrono::steady_clock::duration delay) {
    holdAsked_ = true;
    holdFor_ = delay;
}

void Connection::ReadMore() {
    if (!open_ || reading_ || closing_ || peerEnded_ || !handshakeDone_) {
        return;
    }
    if (readStart_ > 0) {  // keep the partial (or held) frame at the front
        std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readFill_ - readStart_);
        readFill_ -= readStart_;
        readStart_ = 0;
    }
    if (readFill_ == readBuffer_.size()) {
        // Held frames fill it; otherwise it cannot happen, as every frame fits twice.
        if (!paused_) {
            Close("read buffer full");
        }
        return;
    }
    reading_ = true;
    AsyncReadSome(
        asio::buffer(readBuffer_.data() + readFill_, readBuffer_.size() - readFill_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (!self->open_ || self->closing_) {
                return;  // a closing connection reads no more; its last writes finish it
            }
            // A peer that leaves ends TCP without TLS's close_notify: frames carry their own
            // lengths, so a cut cannot change one, only end the connection, which a reset on
            // the path can do anyway.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                // Frames it sent before it left are still handled, in order, even when held.
                self->peerEnded_ = true;
                if (!self->paused_) {
                    self->ParseBuffered();
                }
                return;
            }
            if (ec) {
                self->Close(ec.message());
                return;
            }
            self->lastReceived_ = std::chrono::steady_clock::now();
            self->readFill_ += n;
            if (self->readFill_ == self->readBuffer_.size() &&
                self->readBuffer_.size() < kMaxReadBuffer) {
                self->readBuffer_.resize(std::min(kMaxReadBuffer, 2 * self->readBuffer_.size()));
            }
            if (!self->paused_) {
                self->ParseBuffered();
            }
            self->DrainDecrypted();
            self->ReadMore();
        });
}

void Connection::DrainDecrypted() {
    // Asio's TLS stream hands over one record per read, though a burst brings many at once:
    // what has already arrived is taken now, in this turn, so that the frames it holds are
    // handled (and their fan-out gathered) together, as they are without TLS.
    if (!tls_) {
        return;
    }
    SSL* ssl = tls_->native_handle();
    while (open_ && !closing_ && !paused_ && !peerEnded_) {
        if (readStart_ > 0) {
            std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_,
                         readFill_ - readStart_);
            readFill_ -= readStart_;
            readStart_ = 0;
        }
        std::size_t room = readBuffer_.size() - readFill_;
        if (room == 0) {
            return;
        }
        int n = SSL_read(ssl, readBuffer_.data() + readFill_, static_cast<int>(room));
        if (n <= 0) {
            // Nothing whole is left (or an error, which the next read reports in its turn).
            ERR_clear_error();
            return;
        }
        readFill_ += static_cast<std::size_t>(n);
        ParseBuffered();
    }
}

void Connection::ParseBuffered() {
    while (open_ && !paused_ && !closing_) {
        std::size_t available = readFill_ - readStart_;
        const std::uint8_t* at = readBuffer_.data() + readStart_;
        std::optional<std::uint32_t> length;
        if (available >= wire::kFrameHeaderSize) {
            length = wire::DecodeFrameLength(
                std::span<const std::uint8_t, wire::kFrameHeaderSize>(at, wire::kFrameHeaderSize));
            if (!length) {
                Close("frame length outside the cap");
                return;
            }
        }
        if (!length || available < wire::kFrameHeaderSize + *length) {
            // Everything whole has been handled: a peer that left is gone now.
            if (peerEnded_) {
                Close(std::string(kClosedByPeer));
            }
            return;
        }
        auto frame = wire::DecodeFrame({at + wire::kFrameHeaderSize, *length});
        if (!frame) {
            Close("malformed frame");
            return;
        }
        holdAsked_ = false;
        if (!handler_->OnFrame(*this, *frame)) {
            if (open_) {
                Close("frame out of protocol");
            }
            return;
        }
        if (holdAsked_) {
            Hold();
            return;
        }
        readStart_ += wire::kFrameHeaderSize + *length;
    }
}

void Connection::Hold() {
    holdAsked_ = false;
    if (!open_) {
        return;
    }
    paused_ = true;
    resume_.expires_after(holdFor_);
    resume_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_) {
            return;
        }
        self->paused_ = false;
        self->lastReceived_ = std::chrono::steady_clock::now();
        self->ParseBuffered();
        self->ReadMore();
    });
}

void Connection::WriteMore() {
    if (writing_ || writeQueue_.empty() || !open_ || !handshakeDone_) {
        return;
    }
    // One contiguous write of everything queued (up to a bound): a single system call per
    // round, however many small frames a burst has queued meanwhile.
    outBuffer_.clear();
    while (!writeQueue_.empty() && outBuffer_.size() < kMaxWriteBytes) {
        const wire::Bytes& f = *writeQueue_.front();
        // Never past one TLS record's 16 KiB, so that a round is one record and not one and a
        // sliver.
        if (!outBuffer_.empty() && outBuffer_.size() + f.size() > kMaxWriteBytes) {
            break;
        }
        outBuffer_.insert(outBuffer_.end(), f.begin(), f.end());
        writeQueue_.pop_front();
    }
    writing_ = true;
    sentSinceTick_ = true;
    // Through TLS this is one record (up to 16 KiB): the record's cost is paid once per round.
    AsyncWrite(asio::buffer(outBuffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                     std::size_t) {
        self->writing_ = false;
        if (!self->open_) {
            return;
        }
        if (ec && self->peerEnded_ && !self->closing_) {
            // It left in order and then gave up reading: what it sent before it left is
            // still handled, and the leave stays a leave.
            self->sendEnded_ = true;
            self->writeQueue_.clear();
            self->backlogBytes_ = 0;
            self->PublishBacklog();
            if (!self->paused_) {
                self->ParseBuffered();
            }
            return;
        }
        if (ec) {
            self->closing_ = false;
            self->Close(ec.message());
            return;
        }
        self->backlogBytes_ -= self->outBuffer_.size();
        self->PublishBacklog();
        self->outBuffer_.clear();
        if (self->writeQueue_.empty() && self->outBuffer_.capacity() > kKeptWriteBuffer) {
            wire::Bytes().swap(self->outBuffer_);
        }
        if (self->closing_ && self->writeQueue_.empty()) {
            if (self->leaving_) {
                self->EndSending();
            } else {
                self->Finish();
            }
            return;
        }
        self->WriteMore();
    });
}

void Connection::Tick() {
    heartbeat_.expires_after(kHeartbeatInterval);
    heartbeat_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_) {
            return;
        }
        // While we hold its input back (pacing) the peer is not silent: its heartbeats wait in
        // our buffer or its socket. But with the buffer full nothing is read, so a close or a
        // reset would go unseen until the hold ends: look at the socket instead.
        if (self->paused_) {
            if (!self->reading_ && !self->peerEnded_ && !self->PeerStillThere()) {
                self->Close("connection reset by peer");
                return;
            }
        } else if (std::chrono::steady_clock::now() - self->lastReceived_ > kSilenceTimeout) {
            self->Close("silent past the heartbeat time-out");
            return;
        }
        if (!self->sentSinceTick_ && !self->closing_) {
            self->Send(wire::Heartbeat{});
        }
        self->sentSinceTick_ = false;
        if (self->open_) {
            self->Tick();
        }
    });
}

bool Connection::PeerStillThere() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(Socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    // An orderly close (CLOSE_WAIT) is read in its turn; a reset ends the connection at once.
    return info.tcpi_state != TCP_CLOSE;
}

void Connection::Detach() {
    handler_ = nullptr;
}

void Connection::Close(const std::string& why, bool flush) {
    if (!open_) {
        return;
    }
    if (flush && (writing_ || !writeQueue_.empty())) {
        if (!closing_) {
            closing_ = true;
            closeReason_ = why;
        }
        return;
    }
    closeReason_ = why;
    Finish();
}

void Connection::Leave() {
    if (!open_ || leaving_) {
        return;
    }
    leaving_ = true;
    if (writing_ || !writeQueue_.empty()) {
        closing_ = true;
        closeReason_ = "left";
        return;
    }
    EndSending();
}

void Connection::EndSending() {
    closing_ = false;
    sendEnded_ = true;
    asio::error_code ec;
    Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close("left");
        return;
    }
    ReadMore();
}

void Connection::Finish() {
    if (!open_) {
        return;
    }
    open_ = false;
    asio::error_code ec;
    Socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    Socket().close(ec);
    heartbeat_.cancel();
    resume_.cancel();
    writeQueue_.clear();  // (an aborted write's own buffer stays until its completion)
    backlogBytes_ = 0;
    PublishBacklog();
    Handler* h = handler_;
    handler_ = nullptr;
    if (h) {
        h->OnClosed(*this, closeReason_);
    }
}

}  // namespace parlix::session
