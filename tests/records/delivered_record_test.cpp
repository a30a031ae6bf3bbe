// Each record the session delivers, laid out by the one writer and read back by the one checked
// reader; and the reader refusing what no delivered record can hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "records/delivered_record.h"
#include "records/record_layout.h"

namespace {

using parlix::records::DeliveredRecord;
using parlix::records::SystemMessage;

// A receive buffer as the programs allocate one: aligned for any type.
class Buffer {
  public:
    // Rounds the byte count up to whole max_align_t units, so the storage is never smaller than
    // asked. Where that type takes 32 bytes, a size of 40 gives (40 + 31) / 32 = 2 units, and a
    // size of 0 gives none.
    explicit Buffer(std::size_t size)
        : words_((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
    // A laid-out record holds absolute pointers into this storage, so it reads back only while the
    // Buffer lives and stays where it is.
    void* data() { return words_.data(); }

  private:
    std::vector<std::max_align_t> words_;
};

// What a reader of the record sees: its ids and its one text, or nothing when it refuses it.
struct Seen {
    // The zero defaults matter: a field that a kind does not carry stays 0 on both sides of the
    // comparison, so table rows name only what their kind has.
    DWORD type = 0;
    DWORD playerType = 0;
    DPID id = 0;
    DPID group = 0;
    DPID player = 0;
    DWORD currentPlayers = 0;
    // No text and an empty text are different results: a destroyed group expects none, a group
    // created without a name expects "".
    std::optional<std::string> text{};  // the name or the line, for the kinds that carry one
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "type " << s.type << " playerType " << s.playerType << " id " << s.id << " group "
              << s.group << " player " << s.player << " current " << s.currentPlayers << " text "
              << (s.text ? "\"" + *s.text + "\"" : std::string("none"));
}

// Copies the viewed characters, so the result no longer depends on the record's buffer, and keeps
// a refusal apart from an empty text.
std::optional<std::string> Owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Reads the record the way the dispatcher and parlix-cli do; nothing for a record they refuse.
std::optional<Seen> ReadBack(const DeliveredRecord& delivered) {
    // The type in the generic header decides which structure to read next, so a delivery too short
    // for the header is refused before anything else.
    const auto header = delivered.Read<DPMSG_GENERIC>();
    if (!header) {
        return std::nullopt;
    }
    Seen seen{.type = header->dwType};
    std::optional<std::string_view> text;
    switch (header->dwType) {
        case DPSYS_CREATEPLAYERORGROUP: {
            const auto r = delivered.Read<DPMSG_CREATEPLAYERORGROUP>();
            // The record carries one text, so both name pointers must be equal; a record where
            // they differ is refused. Testing r first keeps the later operands from touching an
            // empty optional.
            if (!r || r->dpnName.lpszLongNameA != r->dpnName.lpszShortNameA ||
                r->dpnName.dwSize != kDpNameSize) {
                return std::nullopt;
            }
            seen.playerType = r->dwPlayerType;
            seen.id = r->dpId;
            seen.currentPlayers = r->dwCurrentPlayers;
            text = delivered.Text(r->dpnName.lpszShortNameA);
            break;
        }
        case DPSYS_SETPLAYERORGROUPNAME: {
            const auto r = delivered.Read<DPMSG_SETPLAYERORGROUPNAME>();
            if (!r || r->dpnName.lpszLongNameA != r->dpnName.lpszShortNameA) {
                return std::nullopt;
            }
            seen.playerType = r->dwPlayerType;
            seen.id = r->dpId;
            text = delivered.Text(r->dpnName.lpszShortNameA);
            break;
        }
        case DPSYS_DESTROYPLAYERORGROUP: {
            const auto r = delivered.Read<DPMSG_DESTROYPLAYERORGROUP>();
            if (!r) {
                return std::nullopt;
            }
            seen.playerType = r->dwPlayerType;
            seen.id = r->dpId;
            // Returns here because this kind has no text; falling out of the switch would reach
            // the check below and count as a refusal.
            return seen;
        }
        // Both kinds are read through the same structure; only the type already stored in seen
        // tells them apart.
        case DPSYS_ADDPLAYERTOGROUP:
        case DPSYS_DELETEPLAYERFROMGROUP: {
            const auto r = delivered.Read<DPMSG_ADDPLAYERTOGROUP>();
            if (!r) {
                return std::nullopt;
            }
            seen.group = r->dpIdGroup;
            seen.player = r->dpIdPlayer;
            return seen;
        }
        case DPSYS_CHAT: {
            const auto r = delivered.Read<DPMSG_CHAT>();
            if (!r) {
                return std::nullopt;
            }
            // A chat record takes two hops: the fixed part points to a DPCHAT, which must itself
            // lie inside the delivered bytes before its line is looked up.
            const auto chat = delivered.ReadAt<DPCHAT>(r->lpChat);
            if (!chat || chat->dwSize != kDpChatSize) {
                return std::nullopt;
            }
            seen.id = r->idFromPlayer;
            seen.group = r->idToGroup;
            seen.player = r->idToPlayer;
            text = delivered.ChatLine(*r);
            break;
        }
        // A type without a case of its own yields just its type; the SessionLost row takes this
        // path.
        default:
            return seen;
    }
    // Reached only by kinds that carry a text. It is missing when its pointer leads outside the
    // delivered bytes or no terminator is found within them; an empty text passes.
    if (!text) {
        return std::nullopt;
    }
    seen.text = std::string(*text);
    return seen;
}

struct RecordCase {
    const char* label;
    SystemMessage message;
    Seen seen;
};
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.label;
}

// Each row pairs what the writer is given with what the reader must report. The accented letter in
// the Rename row is two bytes in UTF-8, so lengths here count bytes, not characters.
const RecordCase kRecords[] = {
    {"CreatePlayer",
     {.type = DPSYS_CREATEPLAYERORGROUP,
      .playerType = DPPLAYERTYPE_PLAYER,
      .id = 0x1001,
      .currentPlayers = 3,
      .text = "Bob"},
     {.type = DPSYS_CREATEPLAYERORGROUP,
      .playerType = DPPLAYERTYPE_PLAYER,
      .id = 0x1001,
      .currentPlayers = 3,
      .text = "Bob"}},
    {"CreateGroupWithAnEmptyName",
     {.type = DPSYS_CREATEPLAYERORGROUP, .playerType = DPPLAYERTYPE_GROUP, .id = 0x2002},
     {.type = DPSYS_CREATEPLAYERORGROUP,
      .playerType = DPPLAYERTYPE_GROUP,
      .id = 0x2002,
      .text = ""}},
    {"Rename",
     {.type = DPSYS_SETPLAYERORGROUPNAME,
      .playerType = DPPLAYERTYPE_PLAYER,
      .id = 7,
      .text = "Caz \xC3\xA9"},
     {.type = DPSYS_SETPLAYERORGROUPNAME,
      .playerType = DPPLAYERTYPE_PLAYER,
      .id = 7,
      .text = "Caz \xC3\xA9"}},
    {"Destroy",
     {.type = DPSYS_DESTROYPLAYERORGROUP, .playerType = DPPLAYERTYPE_GROUP, .id = 9},
     {.type = DPSYS_DESTROYPLAYERORGROUP, .playerType = DPPLAYERTYPE_GROUP, .id = 9}},
    {"AddToGroup",
     {.type = DPSYS_ADDPLAYERTOGROUP, .group = 5, .player = 6},
     {.type = DPSYS_ADDPLAYERTOGROUP, .group = 5, .player = 6}},
    {"DeleteFromGroup",
     {.type = DPSYS_DELETEPLAYERFROMGROUP, .group = 5, .player = 6},
     {.type = DPSYS_DELETEPLAYERFROMGROUP, .group = 5, .player = 6}},
    {"Chat",
     {.type = DPSYS_CHAT, .id = 4, .group = 5, .player = 6, .text = "hello there"},
     {.type = DPSYS_CHAT, .id = 4, .group = 5, .player = 6, .text = "hello there"}},
    {"SessionLost", {.type = DPSYS_SESSIONLOST}, {.type = DPSYS_SESSIONLOST}},
};

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, ReadsBackWhatWasLaidOutAndRefusesShortOrMovedDeliveries) {
    const RecordCase& c = GetParam();
    // The buffer gets exactly the size computed here, so RecordSize must agree with what
    // LayOutRecord writes.
    const DWORD size = parlix::records::RecordSize(c.message);
    Buffer buffer(size);
    parlix::records::LayOutRecord(c.message, buffer.data());
    EXPECT_EQ(ReadBack(DeliveredRecord(buffer.data(), size)), c.seen);
    // A delivery cut anywhere short holds too little of the fixed part or of a text.
    for (DWORD cut = 0; cut < size; ++cut) {
        // The last cut, size - 1, must fail too, so RecordSize may not include spare bytes at the
        // end: a record with padding there would still read back whole.
        EXPECT_EQ(ReadBack(DeliveredRecord(buffer.data(), cut)), std::nullopt) << "cut at " << cut;
    }
    // A copy elsewhere still points into the original: its texts lie outside its own bytes.
    Buffer copy(size);
    // The original buffer stays alive, so the copied pointers still lead to readable text; only
    // the range check can make the reader refuse them.
    std::memcpy(copy.data(), buffer.data(), size);
    const std::optional<Seen> fromCopy = ReadBack(DeliveredRecord(copy.data(), size));
    // An empty name counts as a text here, so its copy must be refused too. That holds only if the
    // writer stores a pointer to a terminator inside the record: a null pointer would read as
    // empty from the copy as well.
    if (c.seen.text) {
        EXPECT_EQ(fromCopy, std::nullopt);
    } else {
        EXPECT_EQ(fromCopy, c.seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordTest, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NameRecord, ReadsBackItsNameAndNothingFromAnyShorterDelivery) {
    const std::string name = "Stranger";
    const DWORD size = parlix::records::NameRecordSize(name);
    Buffer buffer(size);
    parlix::records::LayOutNameRecord(name, buffer.data());
    // Reads the same bytes each time and varies only the length claimed for them, so a refusal
    // comes from the length alone.
    const auto read = [&](DWORD delivered) -> std::optional<std::string> {
        const DeliveredRecord record(buffer.data(), delivered);
        const auto dpName = record.Read<DPNAME>();
        if (!dpName || dpName->lpszLongNameA != dpName->lpszShortNameA) {
            return std::nullopt;
        }
        return Owned(record.Text(dpName->lpszShortNameA));
    };
    EXPECT_EQ(read(size), name);
    for (DWORD cut = 0; cut < size; ++cut) {
        EXPECT_EQ(read(cut), std::nullopt) << "cut at " << cut;
    }
}

TEST(DeliveredRecord, TakesANullTextAsEmptyAndRefusesPointersOutsideItsBytes) {
    // The delivered bytes are the 16 in the middle; "before" and "after" are outside them.
    char memory[18] = "b";
    char* bytes = memory + 1;
    // Seven bytes: the six letters and their terminator.
    std::memcpy(bytes, "inside", 7);
    memory[17] = 'a';
    const DeliveredRecord record(bytes, 16);
    // The result is a present but empty text, not a refusal.
    EXPECT_EQ(record.Text(nullptr), std::string_view());
    EXPECT_EQ(record.Text(bytes), "inside");
    // A text may start anywhere inside the delivered bytes, not just at their beginning.
    EXPECT_EQ(record.Text(bytes + 2), "side");
    EXPECT_EQ(record.Text(memory), std::nullopt);      // just before the start
    EXPECT_EQ(record.Text(bytes + 16), std::nullopt);  // just past the end
    static const char elsewhere[] = "elsewhere";
    EXPECT_EQ(record.Text(elsewhere), std::nullopt);
    // Overwrites the terminator as well. The byte after the 16 is 'a', so a scan that ran past the
    // end would not find a terminator there either.
    std::memset(bytes, 'x', 16);
    EXPECT_EQ(record.Text(bytes), std::nullopt);  // no terminator inside
    // A fixed part must lie wholly inside: one byte short is refused, at the very end too.
    EXPECT_TRUE(record.ReadAt<std::uint64_t>(bytes + 8));
    // Offset 9 plus 8 bytes ends at 17, one beyond the 16 delivered, whereas offset 8 ends exactly
    // at 16.
    EXPECT_FALSE(record.ReadAt<std::uint64_t>(bytes + 9));
    // Unlike a text, a fixed part has no empty form, so null is refused.
    EXPECT_FALSE(record.ReadAt<std::uint64_t>(nullptr));
    // The claimed 64 bytes would be ample for the header, so the null start alone must cause the
    // refusal.
    EXPECT_FALSE(DeliveredRecord(nullptr, 64).Read<DPMSG_GENERIC>());
}

}  // namespace
