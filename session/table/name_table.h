// A session's name table: players and groups in order of creation, each group's members in order
// of joining. The host holds the true one; every participant keeps a replica applied from the
// host's ordered changes. Not thread-safe: the owner guards it.
// An entry is found by its id in constant time, so that an owner that copies out what an
// enumeration reports holds its lock for the reported entries only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/application_identity.h"
#include "core/session_interface.h"

namespace parlix::session {

// The most players any session's table holds, even one without a maximum of its own: the host
// creates no more, and a replica leaves a host that announces more.
inline constexpr std::size_t kMaxTablePlayers = 65536;
// The most groups any session's table holds: as many channels as the programs can show. The host
// creates no more, and a replica leaves a host whose snapshot has more.
inline constexpr std::size_t kMaxGroups = kMaxChannels;

struct PlayerRecord {
    DPID id = 0;
    std::string name;
    DWORD flags = 0;  // DPPLAYER_...: as the host set them at the player's creation
    bool operator==(const PlayerRecord&) const = default;
};

struct GroupRecord {
    DPID id = 0;
    std::string name;
    std::vector<DPID> members;  // in order of joining
    bool operator==(const GroupRecord&) const = default;
};

// What an enumeration reports of a player or group.
struct NameEntry {
    DPID id = 0;
    std::string name;
    bool operator==(const NameEntry&) const = default;
};

class NameTable {
  public:
    const PlayerRecord* FindPlayer(DPID id) const;
    const GroupRecord* FindGroup(DPID id) const;
    bool IsMember(DPID group, DPID player) const;

    // Each returns false and changes nothing when the ids do not fit the table (an id that exists
    // already, an unknown one, a membership that is already there or is not).
    bool AddPlayer(DPID id, std::string_view name, DWORD flags = 0);
    bool AddGroup(DPID id, std::string_view name);
    bool RemovePlayer(DPID id);  // also from every group it belongs to
    bool RemoveGroup(DPID id);
    bool AddMember(DPID group, DPID player);
    bool RemoveMember(DPID group, DPID player);
    bool RenamePlayer(DPID id, std::string_view name);
    bool RenameGroup(DPID id, std::string_view name);

    // The groups a player belongs to, in order of the groups' creation.
    std::vector<DPID> GroupsOf(DPID player) const;

    // What the enumerations report: every player or group in order of creation, a group's
    // members in order of joining (no list at all for an unknown group).
    std::vector<NameEntry> PlayerEntries() const;
    std::vector<NameEntry> GroupEntries() const;
    std::optional<std::vector<NameEntry>> MemberEntries(DPID group) const;

    const std::vector<PlayerRecord>& Players() const { return players_; }
    const std::vector<GroupRecord>& Groups() const { return groups_; }
    void Clear();
    // Counts the changes made: equal counts, the same table (for copies made from it).
    std::uint64_t Changes() const { return changes_; }

    // The same entries in the same order (the index follows from them).
    bool operator==(const NameTable& other) const {
        return players_ == other.players_ && groups_ == other.groups_;
    }

  private:
    std::uint64_t changes_ = 0;
    using Index = std::unordered_map<DPID, std::size_t>;  // id to its place in the vector

    PlayerRecord* Player(DPID id);
    GroupRecord* Group(DPID id);

    std::vector<PlayerRecord> players_;
    std::vector<GroupRecord> groups_;
    Index playerAt_;
    Index groupAt_;
};

}  // namespace parlix::session
