/*
 * Packs a sender, sequence and send time into a fixed-length text line and reads them back.
 * DecodePayload returns nothing for text of another length, without the tag or with a malformed
 * number, so other chat lines are passed over.
 */
#include "bench/line_payload.h"

#include <charconv>
#include <cstdio>

namespace bench {

namespace {

constexpr std::string_view kTag = "pxb ";

// Reads one number and the space after it, and moves text past both. On failure text stays as it
// was.
template <typename T>
bool ReadNumber(std::string_view& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (ec != std::errc{} || ptr == end || *ptr != ' ') {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return true;
}

}  // namespace

std::string EncodePayload(const LinePayload& payload) {
    char head[kPayloadLength + 1];
    const int used = std::snprintf(head, sizeof head, "%.*s%u %u %lld ",
                                   static_cast<int>(kTag.size()), kTag.data(), payload.sender,
                                   payload.sequence, static_cast<long long>(payload.sentAt));
    std::string text(head, static_cast<std::size_t>(used > 0 ? used : 0));
    // Sender 3, sequence 7 and time 123 give "pxb 3 7 123 " and then x up to the fixed length. The
    // space before the padding ends the last number for ReadNumber.
    text.resize(kPayloadLength, 'x');
    return text;
}

std::optional<LinePayload> DecodePayload(std::string_view text) {
    if (text.size() != kPayloadLength || !text.starts_with(kTag)) {
        return std::nullopt;
    }
    text.remove_prefix(kTag.size());
    LinePayload payload;
    long long sentAt = 0;
    if (!ReadNumber(text, payload.sender) || !ReadNumber(text, payload.sequence) ||
        !ReadNumber(text, sentAt)) {
        return std::nullopt;
    }
    payload.sentAt = sentAt;
    return payload;
}

}  // namespace bench
