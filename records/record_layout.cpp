/*
 * Builds each record as one block: the fixed part at offset 0, the things it points at behind it,
 * with inner pointers aimed into that block. A caller gets the size from RecordSize or
 * NameRecordSize, supplies the buffer, and passes the same input to the matching LayOut function,
 * which checks no bounds. The two switches over the type must therefore agree case by case. Since
 * the pointers are absolute addresses, a block copied elsewhere still points into the old buffer.
 */
#include "records/record_layout.h"

#include <cstddef>
#include <cstring>

namespace parlix::records {
namespace {

// Rounds n up to a multiple of the strictest standard alignment: where that is 16, 20 becomes 32
// and 32 stays 32.
constexpr std::size_t Align(std::size_t n) {
    constexpr std::size_t a = alignof(std::max_align_t);
    return (n + a - 1) / a * a;
}

// Where a chat record's DPCHAT and line stand behind it.
constexpr std::size_t kChatAt = Align(sizeof(DPMSG_CHAT));
constexpr std::size_t kChatLineAt = kChatAt + Align(sizeof(DPCHAT));

char* CopyText(std::string_view text, char* at) {
    if (!text.empty()) {  // an empty view may have no data, which memcpy must not be given
        std::memcpy(at, text.data(), text.size());
    }
    at[text.size()] = '\0';
    return at;
}

// Both names share one copy of the text, which must already stand at its final address because
// only the pointer is kept.
DPNAME NameIn(char* text) {
    return DPNAME{kDpNameSize, 0, text, text};
}

// The extra byte is for the terminator CopyText writes, so even an empty text takes one.
template <typename Record>
DWORD WithText(std::size_t textSize) {
    return static_cast<DWORD>(sizeof(Record) + textSize + 1);
}

template <typename Record>
void Store(const Record& record, char* at) {
    std::memcpy(at, &record, sizeof record);
}

}  // namespace

DWORD RecordSize(const SystemMessage& m) {
    switch (m.type) {
        case DPSYS_CREATEPLAYERORGROUP:
            return WithText<DPMSG_CREATEPLAYERORGROUP>(m.text.size());
        case DPSYS_SETPLAYERORGROUPNAME:
            return WithText<DPMSG_SETPLAYERORGROUPNAME>(m.text.size());
        case DPSYS_DESTROYPLAYERORGROUP:
            return sizeof(DPMSG_DESTROYPLAYERORGROUP);
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP:
            return sizeof(DPMSG_ADDPLAYERTOGROUP);
        case DPSYS_CHAT:
            return static_cast<DWORD>(kChatLineAt + m.text.size() + 1);
        default:
            return sizeof(DPMSG_GENERIC);
    }
}

void LayOutRecord(const SystemMessage& m, void* buffer) {
    auto* base = static_cast<char*>(buffer);
    switch (m.type) {
        case DPSYS_CREATEPLAYERORGROUP: {
            char* name = CopyText(m.text, base + sizeof(DPMSG_CREATEPLAYERORGROUP));
            Store(DPMSG_CREATEPLAYERORGROUP{m.type, m.playerType, m.id, m.currentPlayers,
                                            NameIn(name)},
                  base);
            break;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            char* name = CopyText(m.text, base + sizeof(DPMSG_SETPLAYERORGROUPNAME));
            Store(DPMSG_SETPLAYERORGROUPNAME{m.type, m.playerType, m.id, NameIn(name)}, base);
            break;
        }
        case DPSYS_DESTROYPLAYERORGROUP:
            Store(DPMSG_DESTROYPLAYERORGROUP{m.type, m.playerType, m.id}, base);
            break;
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP:
            Store(DPMSG_ADDPLAYERTOGROUP{m.type, m.group, m.player}, base);
            break;
        case DPSYS_CHAT: {
            // Only an address so far; the DPCHAT itself is stored there once its line has a place.
            auto* chat = reinterpret_cast<DPCHAT*>(base + kChatAt);
            char* line = CopyText(m.text, base + kChatLineAt);
            Store(DPCHAT{kDpChatSize, 0, line}, base + kChatAt);
            Store(DPMSG_CHAT{m.type, 0, m.id, m.player, m.group, chat}, base);
            break;
        }
        // A type without a case of its own keeps nothing but the type; the message's other fields
        // are dropped.
        default:
            Store(DPMSG_GENERIC{m.type}, base);
            break;
    }
}

DWORD NameRecordSize(std::string_view name) {
    return WithText<DPNAME>(name.size());
}

void LayOutNameRecord(std::string_view name, void* buffer) {
    auto* base = static_cast<char*>(buffer);
    Store(NameIn(CopyText(name, base + sizeof(DPNAME))), base);
}

}  // namespace parlix::records
