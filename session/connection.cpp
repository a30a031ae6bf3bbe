#include "session/connection.h"

#include <algorithm>
#include <cstring>

namespace parlix::session {
namespace {
// A connection starts with room for two largest frames, so that a socket that never becomes a
// busy participant costs little; a read that fills the buffer doubles it, up to the maximum.
constexpr std::size_t kInitialReadBuffer = 2 * (wire::kFrameHeaderSize + wire::kMaxFrameBody);
constexpr std::size_t kMaxReadBuffer = 64 * 1024;
// One write gathers at most this much; a larger round buys no speed on loopback or a LAN, and
// every connection of a busy host keeps a buffer of this size while its backlog lasts.
constexpr std::size_t kMaxWriteBytes = 16 * 1024;
// A drained connection gives back a write buffer larger than this, so that one burst does not
// leave every participant's connection holding its peak.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024;
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t backlogLimit)
    : socket_(std::move(socket)),
      heartbeat_(socket_.get_executor()),
      resume_(socket_.get_executor()),
      backlogLimit_(backlogLimit),
      readBuffer_(kInitialReadBuffer) {
    asio::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec)
        remote_ = ep.address();
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void Connection::Start(Handler* handler) {
    handler_ = handler;
    open_ = true;
    lastReceived_ = std::chrono::steady_clock::now();
    ReadMore();
    Tick();
}

void Connection::SetBacklogGauge(std::shared_ptr<std::atomic<std::size_t>> gauge) {
    backlogGauge_ = std::move(gauge);
    PublishBacklog();
}

void Connection::Send(wire::SharedBytes frame) {
    if (!open_ || closing_)
        return;
    backlogBytes_ += frame->size();
    PublishBacklog();
    writeQueue_.push_back(std::move(frame));
    if (backlogBytes_ > backlogLimit_) {
        Close("backlog over the cap (peer not reading)");
        return;
    }
    WriteMore();
}

void Connection::PauseReading(std::chrono::steady_clock::duration delay) {
    if (!open_ || paused_)
        return;
    paused_ = true;
    resume_.expires_after(delay);
    resume_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_)
            return;
        self->paused_ = false;
        self->lastReceived_ = std::chrono::steady_clock::now();
        self->ParseBuffered();
        if (self->open_ && !self->paused_ && !self->reading_)
            self->ReadMore();
    });
}

void Connection::ReadMore() {
    if (!open_ || paused_ || reading_)
        return;
    if (readStart_ > 0) {  // keep the partial frame at the front
        std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readFill_ - readStart_);
        readFill_ -= readStart_;
        readStart_ = 0;
    }
    if (readFill_ == readBuffer_.size()) {  // cannot happen: every frame fits twice
        Close("read buffer full");
        return;
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(readBuffer_.data() + readFill_, readBuffer_.size() - readFill_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (!self->open_ || self->closing_)
                return;  // a closing connection reads no more; its last writes finish it
            if (ec) {
                self->Close(ec == asio::error::eof ? std::string(kClosedByPeer) : ec.message());
                return;
            }
            self->lastReceived_ = std::chrono::steady_clock::now();
            self->readFill_ += n;
            if (self->readFill_ == self->readBuffer_.size() &&
                self->readBuffer_.size() < kMaxReadBuffer)
                self->readBuffer_.resize(std::min(kMaxReadBuffer, 2 * self->readBuffer_.size()));
            self->ParseBuffered();
            self->ReadMore();
        });
}

void Connection::ParseBuffered() {
    while (open_ && !paused_ && !closing_) {
        std::size_t available = readFill_ - readStart_;
        if (available < wire::kFrameHeaderSize)
            return;
        const std::uint8_t* at = readBuffer_.data() + readStart_;
        auto length = wire::DecodeFrameLength(
            std::span<const std::uint8_t, wire::kFrameHeaderSize>(at, wire::kFrameHeaderSize));
        if (!length) {
            Close("frame length outside the cap");
            return;
        }
        if (available < wire::kFrameHeaderSize + *length)
            return;
        auto frame = wire::DecodeFrame({at + wire::kFrameHeaderSize, *length});
        readStart_ += wire::kFrameHeaderSize + *length;
        if (!frame) {
            Close("malformed frame");
            return;
        }
        if (!handler_->OnFrame(*this, *frame)) {
            if (open_)
                Close("frame out of protocol");
            return;
        }
    }
}

void Connection::WriteMore() {
    if (writing_ || writeQueue_.empty() || !open_)
        return;
    // One contiguous write of everything queued (up to a bound): a single system call per
    // round, however many small frames a burst has queued meanwhile.
    outBuffer_.clear();
    while (!writeQueue_.empty() && outBuffer_.size() < kMaxWriteBytes) {
        const wire::Bytes& f = *writeQueue_.front();
        outBuffer_.insert(outBuffer_.end(), f.begin(), f.end());
        writeQueue_.pop_front();
    }
    writing_ = true;
    sentSinceTick_ = true;
    asio::async_write(
        socket_, asio::buffer(outBuffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (!self->open_)
                return;
            if (ec) {
                self->closing_ = false;
                self->Close(ec.message());
                return;
            }
            self->backlogBytes_ -= self->outBuffer_.size();
            self->PublishBacklog();
            self->outBuffer_.clear();
            if (self->writeQueue_.empty() && self->outBuffer_.capacity() > kKeptWriteBuffer)
                wire::Bytes().swap(self->outBuffer_);
            if (self->closing_ && self->writeQueue_.empty()) {
                self->Finish();
                return;
            }
            self->WriteMore();
        });
}

void Connection::Tick() {
    heartbeat_.expires_after(kHeartbeatInterval);
    heartbeat_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || !self->open_)
            return;
        // While we hold its input back (flood control) the peer is not silent: its heartbeats
        // wait in our buffer or its socket.
        if (!self->paused_ &&
            std::chrono::steady_clock::now() - self->lastReceived_ > kSilenceTimeout) {
            self->Close("silent past the heartbeat time-out");
            return;
        }
        if (!self->sentSinceTick_ && !self->closing_)
            self->Send(wire::Heartbeat{});
        self->sentSinceTick_ = false;
        if (self->open_)
            self->Tick();
    });
}

void Connection::Detach() {
    handler_ = nullptr;
}

void Connection::Close(const std::string& why, bool flush) {
    if (!open_)
        return;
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

void Connection::Finish() {
    if (!open_)
        return;
    open_ = false;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    heartbeat_.cancel();
    resume_.cancel();
    writeQueue_.clear();  // (an aborted write's own buffer stays until its completion)
    backlogBytes_ = 0;
    PublishBacklog();
    Handler* h = handler_;
    handler_ = nullptr;
    if (h)
        h->OnClosed(*this, closeReason_);
}

}  // namespace parlix::session
