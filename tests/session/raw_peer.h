// A participant made of a bare TCP socket, for sending the host what the service itself never
// would: malformed frames, frames out of order, forged senders, or nothing read at all. It speaks
// inside TLS, as every joiner must; or bare, for the bytes before any TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "session/wire.h"
#include "tests/session/tls_channel.h"

namespace parlix::test {

class RawPeer {
  public:
    // Tls: the handshake done on connecting (the host's certificate taken as it is: these tests
    // are about what comes inside); Bare: nothing sent until the test sends it.
    enum class Layer { Tls, Bare };

    explicit RawPeer(std::uint16_t port, Layer layer = Layer::Tls, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected_ && layer == Layer::Tls) {
            connected_ = channel_.Connect(fd_, std::nullopt,
                                          TlsChannel::Clock::now() + std::chrono::seconds(5));
        } else if (connected_) {
            channel_.Bare(fd_);
        }
    }
    ~RawPeer() {
        channel_.Drop();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }

    void Send(const std::vector<std::uint8_t>& bytes) { channel_.Write(bytes); }
    void Send(const wire::Frame& f) { Send(wire::EncodeFrame(f)); }

    // The next frame within `timeout`, as its body bytes (type first); nothing on close/time-out.
    std::optional<std::vector<std::uint8_t>> ReadFrame(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (buffer_.size() >= 4) {
                std::uint32_t n = buffer_[0] | (buffer_[1] << 8) | (buffer_[2] << 16) |
                                  (static_cast<std::uint32_t>(buffer_[3]) << 24);
                if (buffer_.size() >= 4 + n) {
                    std::vector<std::uint8_t> body(buffer_.begin() + 4, buffer_.begin() + 4 + n);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
                    return body;
                }
            }
            if (!Fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Reads the frames of the join up to SnapshotEnd; false when refused or closed.
    bool Handshake(const GUID& application, const GUID& instance) {
        Send(wire::Hello{wire::kVersion, application, instance});
        while (auto body = ReadFrame(std::chrono::seconds(5))) {
            if ((*body)[0] == static_cast<std::uint8_t>(wire::FrameType::SnapshotEnd)) {
                return true;
            }
            if ((*body)[0] == static_cast<std::uint8_t>(wire::FrameType::Refuse)) {
                return false;
            }
        }
        return false;
    }

    // The reply to a request, skipping the announcements before it.
    std::optional<wire::Reply> Ask(wire::Request r) {
        Send(r);
        while (auto body = ReadFrame(std::chrono::seconds(5))) {
            auto f = wire::DecodeFrame(*body);
            if (f && std::holds_alternative<wire::Reply>(*f)) {
                return std::get<wire::Reply>(*f);
            }
        }
        return std::nullopt;
    }

    // True when the host closes the connection within `timeout` (whatever it sends first).
    bool ClosedByHost(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Fill(deadline)) {
            buffer_.clear();
        }
        return closed_;
    }

  private:
    // Reads what is there; false on close (closed_ set) or when the deadline passes.
    bool Fill(std::chrono::steady_clock::time_point deadline) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::uint8_t chunk[65536];
        long n = channel_.Read(chunk, deadline);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            closed_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    int fd_ = -1;
    TlsChannel channel_;
    bool connected_ = false;
    bool closed_ = false;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace parlix::test
