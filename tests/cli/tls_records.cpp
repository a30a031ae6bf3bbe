/*
 * Reads TLS bytes in two ways: it cuts a stream into records, or it joins the fragments of the
 * first handshake message and decodes the hello in them. Both use a cursor whose failure is
 * permanent, so several fields can be read in a row before one check. Malformed input comes back
 * as a text that says what was wrong, without the partial result.
 */
#include "tests/cli/tls_records.h"

namespace parlix::testing {
namespace {

constexpr std::size_t kRecordHeaderSize = 5;
constexpr std::size_t kHandshakeHeaderSize = 4;
constexpr std::size_t kRandomSize = 32;
constexpr std::uint16_t kSupportedVersionsExtension = 43;
// A record's fragment may be at most 2^14 bytes, plus 256 of expansion once encrypted.
constexpr std::size_t kLongestFragment = (1u << 14) + 256;

// Big-endian fields, bounds-checked: a read past the end leaves the cursor failed.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Bytes 01 2C read with width 2 give 1 * 256 + 44 = 300. A failed read gives 0, which is also
    // a valid value, so callers must check Ok() before they rely on it. Widths above 4 would not
    // fit the result.
    std::uint32_t Number(std::size_t width) {
        if (!Need(width)) {
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes_[at_ + i];
        }
        at_ += width;
        return value;
    }
    std::span<const std::uint8_t> Take(std::size_t size) {
        if (!Need(size)) {
            return {};
        }
        auto taken = bytes_.subspan(at_, size);
        at_ += size;
        return taken;
    }
    // A vector with a length prefix of `width` bytes.
    std::span<const std::uint8_t> Vector(std::size_t width) { return Take(Number(width)); }
    bool Ok() const { return ok_; }
    // False after a failure too, so a loop that runs until AtEnd() must also leave when Ok() is
    // false, or it would not end.
    bool AtEnd() const { return ok_ && at_ == bytes_.size(); }

  private:
    bool Need(std::size_t size) {
        // Comparing with what is left, instead of adding size to at_, cannot overflow, as at_
        // never passes the end. Once ok_ is false it stays so, even for a shorter read that would
        // fit.
        ok_ = ok_ && bytes_.size() - at_ >= size;
        return ok_;
    }
    // A view only: the bytes must outlive the cursor.
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

HelloRead Failure(std::string why) {
    return {std::nullopt, std::move(why)};
}

}  // namespace

RecordSplit SplitRecords(std::span<const std::uint8_t> stream) {
    RecordSplit split;
    Cursor cursor(stream);
    while (!cursor.AtEnd()) {
        TlsRecord record;
        record.type = static_cast<std::uint8_t>(cursor.Number(1));
        record.legacyVersion = static_cast<std::uint16_t>(cursor.Number(2));
        const std::size_t length = cursor.Number(2);
        record.fragment = cursor.Take(length);
        // Checked before the header's values, since a cut-off header reads as zeros and would be
        // reported as a wrong one.
        if (!cursor.Ok()) {
            return {{},
                    "the stream ends inside a record, after " +
                        std::to_string(split.records.size()) + " whole ones"};
        }
        // Only the major version byte is compared: 0x0301 and 0x0303 both shift down to 3. An
        // empty fragment is refused as well.
        if (length == 0 || length > kLongestFragment || record.legacyVersion >> 8 != 3) {
            return {{}, "record " + std::to_string(split.records.size()) + " has no TLS header"};
        }
        split.records.push_back(record);
    }
    return split;
}

HelloRead ReadFirstHello(std::span<const std::uint8_t> stream) {
    if (stream.size() < kRecordHeaderSize) {
        return Failure("fewer bytes than a record header");
    }
    // The message may span several handshake records; it starts in the first.
    std::vector<std::uint8_t> message;
    Cursor records(stream);
    // Starts as the header alone and grows once the header's length is known, as even those four
    // bytes may be split between records.
    std::size_t wanted = kHandshakeHeaderSize;
    while (message.size() < wanted) {
        const auto type = records.Number(1);
        const auto version = records.Number(2);
        const auto fragment = records.Vector(2);
        if (!records.Ok()) {
            return Failure("the stream ends inside the first handshake message");
        }
        if (type != kHandshakeRecord) {
            return Failure("a record of type " + std::to_string(type) +
                           " where a handshake record (22) belongs");
        }
        if (version >> 8 != 3) {
            return Failure("a record whose version is " + std::to_string(version));
        }
        message.insert(message.end(), fragment.begin(), fragment.end());
        if (message.size() >= kHandshakeHeaderSize) {
            // The three bytes after the type are the body's length: 01 00 01 2C means 300 bytes of
            // body, so 304 are wanted.
            wanted = kHandshakeHeaderSize + ((std::size_t{message[1]} << 16) |
                                             (std::size_t{message[2]} << 8) | message[3]);
        }
    }
    // Cut to this message, because the last record may already hold the start of the next one.
    Cursor body(std::span<const std::uint8_t>(message).first(wanted));
    Hello hello;
    hello.handshakeType = static_cast<std::uint8_t>(body.Number(1));
    // Skips the length, which was used above.
    body.Number(3);
    if (hello.handshakeType != kClientHello && hello.handshakeType != kServerHello) {
        return Failure("a handshake message of type " + std::to_string(hello.handshakeType));
    }
    const bool client = hello.handshakeType == kClientHello;
    hello.legacyVersion = static_cast<std::uint16_t>(body.Number(2));
    body.Take(kRandomSize);
    body.Vector(1);  // legacy_session_id
    if (client) {
        body.Vector(2);  // cipher_suites
        body.Vector(1);  // legacy_compression_methods
    } else {
        body.Number(2);  // cipher_suite
        body.Number(1);  // legacy_compression_method
    }
    Cursor extensions(body.Vector(2));
    // One check for all the reads since the type: it catches a field that ran past the end as well
    // as bytes left over. A hello without an extensions block fails here too.
    if (!body.AtEnd()) {
        return Failure("the hello's fields do not add up to its length");
    }
    while (!extensions.AtEnd()) {
        const auto type = extensions.Number(2);
        Cursor data(extensions.Vector(2));
        if (!extensions.Ok()) {
            return Failure("an extension runs past the hello's end");
        }
        // The extension's data has already been taken from the list, so skipping it leaves the
        // cursor at the next one.
        if (type != kSupportedVersionsExtension) {
            continue;
        }
        // A client offers a list with a one-byte length prefix, a server names the single version
        // it chose. Client data 04 03 04 03 03 gives 0x0304 and 0x0303.
        if (client) {
            Cursor versions(data.Vector(1));
            while (versions.Ok() && !versions.AtEnd()) {
                hello.supportedVersions.push_back(static_cast<std::uint16_t>(versions.Number(2)));
            }
            // In a list of three bytes the second read fails. The 0 it added does no harm, as the
            // hello is dropped.
            if (!versions.Ok()) {
                return Failure("an odd-length supported_versions list");
            }
        } else {
            hello.supportedVersions.push_back(static_cast<std::uint16_t>(data.Number(2)));
        }
        // Also catches a client list longer than its extension and a server version that is cut
        // short.
        if (!data.AtEnd()) {
            return Failure("a supported_versions extension of the wrong length");
        }
    }
    return {hello, {}};
}

}  // namespace parlix::testing
