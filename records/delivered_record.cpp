/*
 * Tests each pointer against the delivered bytes before reading through it. Text and ChatLine both
 * rest on Remaining, where 0 means that nothing may be read.
 */
#include "records/delivered_record.h"

#include <cstdint>

namespace parlix::records {

std::size_t DeliveredRecord::Remaining(const void* at) const {
    if (!begin_ || !at) {
        return 0;
    }
    // Compared as addresses: the pointer may come from anywhere.
    const auto begin = reinterpret_cast<std::uintptr_t>(begin_);
    const auto where = reinterpret_cast<std::uintptr_t>(at);
    // The first test keeps the subtraction from wrapping. Of 100 bytes, offset 99 leaves 1 and
    // offset 100 leaves 0.
    if (where < begin || where - begin >= size_) {
        return 0;
    }
    return size_ - (where - begin);
}

std::optional<std::string_view> DeliveredRecord::Text(const char* text) const {
    if (!text) {
        return std::string_view();
    }
    const std::size_t left = Remaining(text);
    if (left == 0) {
        return std::nullopt;
    }
    const std::size_t length = strnlen(text, left);
    if (length == left) {
        return std::nullopt;  // no terminator before the end
    }
    return std::string_view(text, length);
}

std::optional<std::string_view> DeliveredRecord::ChatLine(const DPMSG_CHAT& chat) const {
    // The DPCHAT is copied out first; its own text pointer then goes through the same check in
    // Text.
    const std::optional<DPCHAT> inner = ReadAt<DPCHAT>(chat.lpChat);
    if (!inner) {
        return std::nullopt;
    }
    return Text(inner->lpszMessageA);
}

}  // namespace parlix::records
