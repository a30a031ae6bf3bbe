// Reads a captured TLS byte stream the way a TLS peer would: record by record (RFC 8446, 5.1),
// and the first handshake message, ClientHello or ServerHello, field by field as far as its
// supported_versions extension (RFC 8446, 4.2.1). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlix::testing {

inline constexpr std::uint8_t kChangeCipherSpecRecord = 0x14;
inline constexpr std::uint8_t kHandshakeRecord = 0x16;
inline constexpr std::uint8_t kApplicationDataRecord = 0x17;
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint16_t kTls13 = 0x0304;

struct TlsRecord {
    std::uint8_t type = 0;
    std::uint16_t legacyVersion = 0;
    std::span<const std::uint8_t> fragment;
};

// Every record of the stream; empty with `error` set when the stream is not whole records.
struct RecordSplit {
    std::vector<TlsRecord> records;
    std::string error;
};
RecordSplit SplitRecords(std::span<const std::uint8_t> stream);

struct Hello {
    std::uint8_t handshakeType = 0;
    std::uint16_t legacyVersion = 0;
    // A ClientHello's offer, or the one version a ServerHello selects; empty without the
    // extension.
    std::vector<std::uint16_t> supportedVersions;
};

// The first handshake message of the stream, reassembled from the handshake records it spans,
// when it is a ClientHello or ServerHello; otherwise `error` says what the bytes were.
struct HelloRead {
    std::optional<Hello> hello;
    std::string error;
};
HelloRead ReadFirstHello(std::span<const std::uint8_t> stream);

}  // namespace parlix::testing
