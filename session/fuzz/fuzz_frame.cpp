// libFuzzer target: one frame body from the network. A frame that decodes must encode back to
// exactly the same bytes (the codec is canonical), and every text it carries must be within
// its limit; the text check the host applies runs on each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "session/text/utf8.h"
#include "session/wire/wire.h"

using namespace parlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= wire::kFrameHeaderSize) {
        std::uint8_t header[wire::kFrameHeaderSize];
        std::memcpy(header, data, sizeof header);
        auto length = wire::DecodeFrameLength(std::span<const std::uint8_t, 4>(header, 4));
        if (length && (*length < 1 || *length > wire::kMaxFrameBody)) {
            std::abort();
        }
    }
    auto frame = wire::DecodeFrame({data, size});
    if (!frame) {
        return 0;
    }
    std::visit(
        [](const auto& f) {
            if constexpr (requires { f.text; }) {
                if (f.text.size() > wire::kMaxText) {
                    std::abort();
                }
                session::IsAcceptableText(f.text);
            }
            if constexpr (requires { f.name; }) {
                if (f.name.size() > wire::kMaxText) {
                    std::abort();
                }
                session::IsAcceptableText(f.name);
            }
        },
        *frame);
    wire::Bytes again = wire::EncodeFrame(*frame);
    if (again.size() != size + wire::kFrameHeaderSize ||
        std::memcmp(again.data() + wire::kFrameHeaderSize, data, size) != 0) {
        std::abort();
    }
    return 0;
}
