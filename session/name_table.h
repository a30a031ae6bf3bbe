// A session's name table: players and groups in order of creation, each group's members in order
// of joining. The host holds the true one; every participant keeps a replica applied from the
// host's ordered changes. Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/direct_play.h"

namespace parlix::session {

// The most players any session's table holds, even one without a maximum of its own: the host
// creates no more, and a replica leaves a host that announces more.
inline constexpr std::size_t kMaxTablePlayers = 65536;

struct PlayerRecord {
    DPID id = 0;
    std::string name;
    bool operator==(const PlayerRecord&) const = default;
};

struct GroupRecord {
    DPID id = 0;
    std::string name;
    std::vector<DPID> members;  // in order of joining
    bool operator==(const GroupRecord&) const = default;
};

class NameTable {
  public:
    const PlayerRecord* FindPlayer(DPID id) const;
    const GroupRecord* FindGroup(DPID id) const;
    bool IsMember(DPID group, DPID player) const;

    // Each returns false and changes nothing when the ids do not fit the table (an id that exists
    // already, an unknown one, a membership that is already there or is not).
    bool AddPlayer(DPID id, std::string_view name);
    bool AddGroup(DPID id, std::string_view name);
    bool RemovePlayer(DPID id);  // also from every group it belongs to
    bool RemoveGroup(DPID id);
    bool AddMember(DPID group, DPID player);
    bool RemoveMember(DPID group, DPID player);
    bool RenamePlayer(DPID id, std::string_view name);
    bool RenameGroup(DPID id, std::string_view name);

    // The groups a player belongs to, in order of the groups' creation.
    std::vector<DPID> GroupsOf(DPID player) const;

    const std::vector<PlayerRecord>& Players() const { return players_; }
    const std::vector<GroupRecord>& Groups() const { return groups_; }
    void Clear();

    bool operator==(const NameTable&) const = default;

  private:
    PlayerRecord* Player(DPID id);
    GroupRecord* Group(DPID id);

    std::vector<PlayerRecord> players_;
    std::vector<GroupRecord> groups_;
};

}  // namespace parlix::session
