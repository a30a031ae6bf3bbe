// libFuzzer target: one discovery datagram, read both as a search (what a host receives) and
// as an answer (what a searcher receives). A search that decodes is of this version or of one of
// the two before it, and keeps its fields (its version too) through an encode and decode;
// the largest answer in its version's layout fits within a search. An answer that decodes must
// encode back to the same bytes, carries the certificate's fingerprint, and is never larger than
// the searches a searcher sends; in version 2's layout it is the same bytes with version 2 in
// them, in version 1's the same fields without the fingerprint, and a searcher of this version
// takes neither for an answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/wire/wire.h"

using namespace parlix;

namespace {

// Where the fingerprint sits in an answer of this version: after the port, before the name.
constexpr std::size_t kFingerprintAt = 4 + 2 + 1 + 1 + 16 + 16 + 4 + 4 + 4 + 2;
constexpr std::size_t kFingerprintSize = 32;
constexpr std::size_t kVersionAt = 4;

void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void CheckSearch(const wire::SessionSearch& search) {
    Require(search.version == wire::kVersion || search.version == wire::kUnresumableVersion ||
            search.version == wire::kUnflaggedVersion ||
            search.version == wire::kUnencryptedVersion);
    auto again = wire::DecodeSearch(wire::EncodeSearch(search));
    Require(again && again->application == search.application && again->nonce == search.nonce &&
            again->version == search.version);
    // The largest answer a host gives, in the layout of the search's version, fits within a
    // searcher's search.
    static const std::string longest(wire::kMaxText, 'n');
    wire::SessionAnswer answer;
    answer.tcpPort = 1;
    answer.name = longest;
    wire::Bytes reply = wire::EncodeAnswer(answer, search.version);
    Require(reply.size() <= wire::kSearchSize);
}

void CheckAnswer(const wire::SessionAnswer& answer, const std::uint8_t* data, std::size_t size) {
    wire::Bytes again = wire::EncodeAnswer(answer);
    Require(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    Require(again.size() >= wire::kAnswerFixedSize && again.size() <= wire::kSearchSize);
    Require(
        std::equal(answer.fingerprint.begin(), answer.fingerprint.end(), data + kFingerprintAt));

    // The versions before this one whose layout is this one's, with their own numbers.
    for (std::uint16_t version : {wire::kUnresumableVersion, wire::kUnflaggedVersion}) {
        wire::Bytes older = wire::EncodeAnswer(answer, version);
        Require(older.size() == size && older[kVersionAt] == version && older[kVersionAt + 1] == 0);
        Require(std::memcmp(older.data(), data, kVersionAt) == 0);
        Require(std::memcmp(older.data() + kVersionAt + 2, data + kVersionAt + 2,
                            size - kVersionAt - 2) == 0);
        Require(!wire::DecodeAnswer(older));
    }

    wire::Bytes old = wire::EncodeAnswer(answer, wire::kUnencryptedVersion);
    Require(old.size() == size - kFingerprintSize);
    Require(old[kVersionAt] == wire::kUnencryptedVersion && old[kVersionAt + 1] == 0);
    Require(std::memcmp(old.data(), data, kVersionAt) == 0);
    Require(std::memcmp(old.data() + kVersionAt + 2, data + kVersionAt + 2,
                        kFingerprintAt - kVersionAt - 2) == 0);
    Require(std::memcmp(old.data() + kFingerprintAt, data + kFingerprintAt + kFingerprintSize,
                        size - kFingerprintAt - kFingerprintSize) == 0);
    // Without a fingerprint a joiner of this version could not check the host it reaches.
    Require(!wire::DecodeAnswer(old));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto search = wire::DecodeSearch({data, size})) {
        CheckSearch(*search);
    }
    if (auto answer = wire::DecodeAnswer({data, size})) {
        CheckAnswer(*answer, data, size);
    }
    return 0;
}
