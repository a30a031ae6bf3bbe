#include "core/text_field.h"

#include <algorithm>
#include <cstring>

std::string_view ClipUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::size_t CopyText(char* field, std::size_t size, std::string_view text) {
    if (size == 0) {
        return 0;
    }
    const std::string_view clipped = ClipUtf8(text, size - 1);
    // memmove: a caller may copy a field onto itself or an overlapping part of it. An empty view
    // may carry a null pointer, which memmove must not see.
    if (!clipped.empty()) {
        std::memmove(field, clipped.data(), clipped.size());
    }
    field[clipped.size()] = '\0';
    return clipped.size();
}

std::size_t CopyText(TextField& field, std::string_view text) {
    return CopyText(field.data(), field.size(), text);
}

std::size_t ComposeText(TextField& field, std::initializer_list<std::string_view> pieces) {
    // Pieces may point into field itself (a name read into the scratch text), so build apart first.
    std::array<char, 4 * kTextFieldSize> scratch{};
    std::size_t used = 0;
    for (std::string_view piece : pieces) {
        const std::size_t take = std::min(piece.size(), scratch.size() - used);
        if (take == 0) {
            continue;  // an empty piece may have no data at all, which memcpy must not be given
        }
        std::memcpy(scratch.data() + used, piece.data(), take);
        used += take;
    }
    return CopyText(field, std::string_view(scratch.data(), used));
}

std::string_view FieldText(const TextField& field) {
    const void* end = std::memchr(field.data(), '\0', field.size());
    const std::size_t length =
        end ? static_cast<std::size_t>(static_cast<const char*>(end) - field.data()) : field.size();
    return std::string_view(field.data(), length);
}
