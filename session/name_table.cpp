/*
 * Keeps players and groups in two vectors searched linearly by id, so the cost of a lookup grows
 * with the table. The methods that return bool check their ids before changing anything, which
 * upholds three rules: no id is zero, no id is used twice across players and groups together, and
 * every group member is an existing player. Pointers from the Find methods point into the vectors,
 * so adding or removing a record can invalidate them.
 */
#include "session/name_table.h"

#include <algorithm>

namespace parlix::session {

const PlayerRecord* NameTable::FindPlayer(DPID id) const {
    auto it = std::find_if(players_.begin(), players_.end(), [&](auto& p) { return p.id == id; });
    return it == players_.end() ? nullptr : &*it;
}

const GroupRecord* NameTable::FindGroup(DPID id) const {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](auto& g) { return g.id == id; });
    return it == groups_.end() ? nullptr : &*it;
}

PlayerRecord* NameTable::Player(DPID id) {
    // The const lookup serves both versions; casting const away is sound because this method runs
    // on a non-const table.
    return const_cast<PlayerRecord*>(FindPlayer(id));
}
GroupRecord* NameTable::Group(DPID id) {
    return const_cast<GroupRecord*>(FindGroup(id));
}

bool NameTable::IsMember(DPID group, DPID player) const {
    const GroupRecord* g = FindGroup(group);
    return g && std::find(g->members.begin(), g->members.end(), player) != g->members.end();
}

bool NameTable::AddPlayer(DPID id, std::string_view name) {
    // Players and groups share one id space: with player 5 in the table, AddPlayer and AddGroup
    // both refuse 5.
    if (id == 0 || FindPlayer(id) || FindGroup(id)) {
        return false;
    }
    players_.push_back({id, std::string(name)});
    return true;
}

bool NameTable::AddGroup(DPID id, std::string_view name) {
    if (id == 0 || FindPlayer(id) || FindGroup(id)) {
        return false;
    }
    groups_.push_back({id, std::string(name), {}});
    return true;
}

bool NameTable::RemovePlayer(DPID id) {
    auto it = std::find_if(players_.begin(), players_.end(), [&](auto& p) { return p.id == id; });
    if (it == players_.end()) {
        return false;
    }
    players_.erase(it);
    // Members are stored as bare ids, so a departed player's id must leave each group too: members
    // 5, 7, 9 become 5, 9 when 7 goes.
    for (auto& g : groups_) {
        std::erase(g.members, id);
    }
    return true;
}

bool NameTable::RemoveGroup(DPID id) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](auto& g) { return g.id == id; });
    if (it == groups_.end()) {
        return false;
    }
    groups_.erase(it);
    return true;
}

bool NameTable::AddMember(DPID group, DPID player) {
    GroupRecord* g = Group(group);
    if (!g || !FindPlayer(player) || IsMember(group, player)) {
        return false;
    }
    g->members.push_back(player);
    return true;
}

bool NameTable::RemoveMember(DPID group, DPID player) {
    GroupRecord* g = Group(group);
    if (!g) {
        return false;
    }
    return std::erase(g->members, player) > 0;
}

bool NameTable::RenamePlayer(DPID id, std::string_view name) {
    PlayerRecord* p = Player(id);
    if (!p) {
        return false;
    }
    p->name.assign(name);
    return true;
}

bool NameTable::RenameGroup(DPID id, std::string_view name) {
    GroupRecord* g = Group(id);
    if (!g) {
        return false;
    }
    g->name.assign(name);
    return true;
}

std::vector<DPID> NameTable::GroupsOf(DPID player) const {
    std::vector<DPID> out;
    for (auto& g : groups_) {
        if (std::find(g.members.begin(), g.members.end(), player) != g.members.end()) {
            out.push_back(g.id);
        }
    }
    return out;
}

void NameTable::Clear() {
    players_.clear();
    groups_.clear();
}

}  // namespace parlix::session
