// libFuzzer target: one discovery datagram, read both as a search (what a host receives) and
// as an answer (what a searcher receives). An answer that decodes must encode back to the same
// bytes; a search that decodes must keep its fields through an encode and decode; an answer is
// never larger than the searches a searcher sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "session/wire.h"

using namespace parlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto search = wire::DecodeSearch({data, size})) {
        auto again = wire::DecodeSearch(wire::EncodeSearch(*search));
        if (!again || !(again->application == search->application) || again->nonce != search->nonce)
            std::abort();
    }
    if (auto answer = wire::DecodeAnswer({data, size})) {
        wire::Bytes again = wire::EncodeAnswer(*answer);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
            std::abort();
        if (again.size() > wire::kSearchSize)
            std::abort();
    }
    return 0;
}
