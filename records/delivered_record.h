// A record as a session delivered it into a buffer (record_layout.h), read in place and checked:
// a fixed part is copied out only when the delivered bytes hold all of it, a pointer is followed
// only when it points inside them, and a text is taken only when its terminator lies inside them
// too. Whatever a record claims, reading it never leaves the delivered bytes. Only as long-lived as
// the buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/session_interface.h"

namespace parlix::records {

class DeliveredRecord {
  public:
    DeliveredRecord(const void* data, std::size_t size)
        : begin_(static_cast<const char*>(data)), size_(size) {}

    // The fixed part at the start of the delivered bytes.
    template <typename Record>
    std::optional<Record> Read() const {
        return ReadAt<Record>(begin_);
    }

    // The fixed part a record points at (a chat's DPCHAT).
    template <typename Record>
    std::optional<Record> ReadAt(const void* at) const {
        if (Remaining(at) < sizeof(Record)) {
            return std::nullopt;
        }
        Record record;
        std::memcpy(&record, at, sizeof(Record));
        return record;
    }

    // A text the record points at: empty for a null pointer, none when it is malformed.
    std::optional<std::string_view> Text(const char* text) const;

    // A chat record's line, behind its DPCHAT.
    std::optional<std::string_view> ChatLine(const DPMSG_CHAT& chat) const;

  private:
    // The delivered bytes from `at` to the end; 0 when `at` is not inside them.
    std::size_t Remaining(const void* at) const;

    const char* begin_;
    std::size_t size_;
};

}  // namespace parlix::records
