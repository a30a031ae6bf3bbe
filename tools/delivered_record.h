// A message or name record as the service delivered it into a buffer, read in place and checked:
// fixed parts are copied out only when the delivered size holds them, and text pointers are
// followed only when they point into the delivered bytes. Only as long-lived as the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/direct_play.h"

namespace parlix::cli {

class DeliveredRecord {
  public:
    DeliveredRecord(const void* data, DWORD size)
        : begin_(static_cast<const char*>(data)), end_(begin_ + size) {}

    template <class Record>
    std::optional<Record> Read() const {
        if (static_cast<std::size_t>(end_ - begin_) < sizeof(Record)) {
            return std::nullopt;
        }
        Record record;
        std::memcpy(&record, begin_, sizeof(Record));
        return record;
    }

    template <class Record>
    std::optional<Record> ReadAt(const void* pointer) const {
        const char* at = static_cast<const char*>(pointer);
        if (!Inside(at) || static_cast<std::size_t>(end_ - at) < sizeof(Record)) {
            return std::nullopt;
        }
        Record record;
        std::memcpy(&record, at, sizeof(Record));
        return record;
    }

    // Null is the empty text; a text that leaves the delivered bytes is no text at all.
    std::optional<std::string> Text(const char* text) const {
        if (text == nullptr) {
            return std::string();
        }
        if (!Inside(text)) {
            return std::nullopt;
        }
        const std::size_t length = strnlen(text, static_cast<std::size_t>(end_ - text));
        if (text + length == end_) {
            return std::nullopt;
        }
        return std::string(text, length);
    }

  private:
    bool Inside(const char* at) const {
        // Compared as addresses: the pointer may come from anywhere.
        const auto address = reinterpret_cast<std::uintptr_t>(at);
        return address >= reinterpret_cast<std::uintptr_t>(begin_) &&
               address < reinterpret_cast<std::uintptr_t>(end_);
    }

    const char* begin_;
    const char* end_;
};

}  // namespace parlix::cli
