/*
 * Keeps a session's players and groups in two vectors, in the order they were added, each with a
 * map from ID to place in the vector. Lookups go through the maps, so each change to a vector must
 * update its map as well. Players and groups share one range of IDs. A call that changes the table
 * adds one to changes_, and a refused call leaves both the table and the count alone.
 */
#include "session/table/name_table.h"

#include <algorithm>

namespace parlix::session {
namespace {

// The pointer leads into the vector, so adding or removing a record can leave it dangling. Use it
// before the next such change.
template <typename Record>
const Record* Find(const std::vector<Record>& records,
                   const std::unordered_map<DPID, std::size_t>& at, DPID id) {
    auto it = at.find(id);
    return it == at.end() ? nullptr : &records[it->second];
}

// Takes the record out of its vector and moves the later ones' places up by one.
template <typename Record>
bool Erase(std::vector<Record>& records, std::unordered_map<DPID, std::size_t>& at, DPID id) {
    auto it = at.find(id);
    if (it == at.end()) {
        return false;
    }
    const std::size_t place = it->second;
    at.erase(it);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(place));
    // With IDs 5, 7 and 9 at places 0, 1 and 2, erasing 7 shifts 9 to place 1, and this loop sets
    // its map entry from 2 to 1. Without it later lookups would return the wrong record or run
    // past the end.
    for (std::size_t i = place; i < records.size(); ++i) {
        at[records[i].id] = i;
    }
    return true;
}

template <typename Record>
std::vector<NameEntry> Entries(const std::vector<Record>& records) {
    std::vector<NameEntry> out;
    out.reserve(records.size());
    for (const Record& r : records) {
        out.push_back({r.id, r.name});
    }
    return out;
}

}  // namespace

const PlayerRecord* NameTable::FindPlayer(DPID id) const {
    return Find(players_, playerAt_, id);
}

const GroupRecord* NameTable::FindGroup(DPID id) const {
    return Find(groups_, groupAt_, id);
}

// Casting const away is sound here because this method is not const, so the table itself may be
// modified.
PlayerRecord* NameTable::Player(DPID id) {
    return const_cast<PlayerRecord*>(FindPlayer(id));
}
GroupRecord* NameTable::Group(DPID id) {
    return const_cast<GroupRecord*>(FindGroup(id));
}

bool NameTable::IsMember(DPID group, DPID player) const {
    const GroupRecord* g = FindGroup(group);
    return g && std::find(g->members.begin(), g->members.end(), player) != g->members.end();
}

bool NameTable::AddPlayer(DPID id, std::string_view name, DWORD flags) {
    // ID 0 is refused, as is one already held by a player or a group, so an ID names one thing at
    // most.
    if (id == 0 || FindPlayer(id) || FindGroup(id)) {
        return false;
    }
    // The size before the push is the place the new record will get, so this line must come first.
    playerAt_[id] = players_.size();
    players_.push_back({id, std::string(name), flags});
    ++changes_;
    return true;
}

bool NameTable::AddGroup(DPID id, std::string_view name) {
    if (id == 0 || FindPlayer(id) || FindGroup(id)) {
        return false;
    }
    groupAt_[id] = groups_.size();
    groups_.push_back({id, std::string(name), {}});
    ++changes_;
    return true;
}

bool NameTable::RemovePlayer(DPID id) {
    if (!Erase(players_, playerAt_, id)) {
        return false;
    }
    // Drops the ID from every group, so no member list names a player who is gone.
    for (auto& g : groups_) {
        std::erase(g.members, id);
    }
    ++changes_;
    return true;
}

bool NameTable::RemoveGroup(DPID id) {
    if (!Erase(groups_, groupAt_, id)) {
        return false;
    }
    ++changes_;
    return true;
}

bool NameTable::AddMember(DPID group, DPID player) {
    GroupRecord* g = Group(group);
    // Refusing duplicates here means that one removal is enough to end a membership.
    if (!g || !FindPlayer(player) || IsMember(group, player)) {
        return false;
    }
    g->members.push_back(player);
    ++changes_;
    return true;
}

bool NameTable::RemoveMember(DPID group, DPID player) {
    GroupRecord* g = Group(group);
    if (!g) {
        return false;
    }
    // std::erase returns how many it removed; 0 means the player was not a member, and nothing
    // counts as changed.
    if (std::erase(g->members, player) == 0) {
        return false;
    }
    ++changes_;
    return true;
}

bool NameTable::RenamePlayer(DPID id, std::string_view name) {
    PlayerRecord* p = Player(id);
    if (!p) {
        return false;
    }
    // The same name again still counts as a change.
    p->name.assign(name);
    ++changes_;
    return true;
}

bool NameTable::RenameGroup(DPID id, std::string_view name) {
    GroupRecord* g = Group(id);
    if (!g) {
        return false;
    }
    g->name.assign(name);
    ++changes_;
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

std::vector<NameEntry> NameTable::PlayerEntries() const {
    return Entries(players_);
}

std::vector<NameEntry> NameTable::GroupEntries() const {
    return Entries(groups_);
}

std::optional<std::vector<NameEntry>> NameTable::MemberEntries(DPID group) const {
    const GroupRecord* g = FindGroup(group);
    // An unknown group gives nullopt, while a group without members gives an empty list.
    if (!g) {
        return std::nullopt;
    }
    std::vector<NameEntry> out;
    out.reserve(g->members.size());
    for (DPID m : g->members) {
        if (const PlayerRecord* p = FindPlayer(m)) {
            out.push_back({p->id, p->name});
        }
    }
    return out;
}

void NameTable::Clear() {
    players_.clear();
    groups_.clear();
    playerAt_.clear();
    groupAt_.clear();
    // The count goes on rising and is not reset, so clearing shows as a change even when the table
    // was empty.
    ++changes_;
}

}  // namespace parlix::session
