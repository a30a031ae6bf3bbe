// The name table on its own: every change either fits the table or changes nothing, lookups by id
// stay right after removals from the middle, and the enumerations report players and groups in
// order of creation and members in order of joining.
#include "session/table/name_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace parlix::session {

// Runs a NameTable through one long script of changes and then through two small cases about order
// and equality. The script's steps share one table, so a step's expected answer depends on all the
// steps before it, and moving or inserting one can change later answers and the final lists. After
// each step the lookups by id are checked against the lists the table reports. Printing an entry
// as its id and name keeps failures readable; the function sits in the namespace outside the
// anonymous one so that argument-dependent lookup finds it for NameEntry.
void PrintTo(const NameEntry& e, std::ostream* os) {
    *os << "{" << e.id << " \"" << e.name << "\"}";
}

namespace {

using ::testing::ElementsAre;

enum class Op {
    AddPlayer,
    AddGroup,
    RemovePlayer,
    RemoveGroup,
    AddMember,
    RemoveMember,
    Rename,
    RenameGroup
};

struct Step {
    Op op;
    DPID id;      // the player or group; for a membership, the group
    DPID player;  // a membership's player
    // Null for the operations that take no name; Apply passes it on only when adding or renaming.
    const char* name;
    bool accepted;
    const char* why;
};

// Returns the table's own answer unchanged, so the test can compare it with the step's
// expectation. Membership calls take the group first and the player second.
bool Apply(NameTable& t, const Step& s) {
    switch (s.op) {
        case Op::AddPlayer:
            return t.AddPlayer(s.id, s.name);
        case Op::AddGroup:
            return t.AddGroup(s.id, s.name);
        case Op::RemovePlayer:
            return t.RemovePlayer(s.id);
        case Op::RemoveGroup:
            return t.RemoveGroup(s.id);
        case Op::AddMember:
            return t.AddMember(s.id, s.player);
        case Op::RemoveMember:
            return t.RemoveMember(s.id, s.player);
        case Op::Rename:
            return t.RenamePlayer(s.id, s.name);
        case Op::RenameGroup:
            return t.RenameGroup(s.id, s.name);
    }
    // Every enumerator returns above. The switch has no default, so a compiler that warns about
    // unhandled enumerators can point out a new Op missing here.
    return false;
}

// Every entry is found by its own id, and only entries are.
void ExpectLookupsMatch(const NameTable& t) {
    for (const PlayerRecord& p : t.Players()) {
        // Compares addresses, not contents: the lookup has to lead to this very element, so an
        // index left stale by a removal from the middle shows up even if the records look alike.
        EXPECT_EQ(t.FindPlayer(p.id), &p) << "player " << p.id;
        // Players and groups draw on one range of ids, so a player's id must find no group.
        EXPECT_EQ(t.FindGroup(p.id), nullptr) << "player " << p.id;
    }
    for (const GroupRecord& g : t.Groups()) {
        EXPECT_EQ(t.FindGroup(g.id), &g) << "group " << g.id;
        EXPECT_EQ(t.FindPlayer(g.id), nullptr) << "group " << g.id;
    }
    // The script uses 99 as its absent id and expects 0 to be refused, so no step may successfully
    // add any of these three.
    for (DPID absent : {0u, 99u, 1000u}) {
        EXPECT_EQ(t.FindPlayer(absent), nullptr);
        EXPECT_EQ(t.FindGroup(absent), nullptr);
    }
}

// Ids are reused on purpose. Player 1 is removed while in groups 10 and 11 and then added again,
// which must put it last and in no group. Group 10 is removed while holding players 2 and 1; when
// it returns, adding player 2 is accepted only if the old members are gone, since a duplicate
// membership is refused.
constexpr Step kScript[] = {
    {Op::AddPlayer, 1, 0, "Ann", true, "a first player"},
    {Op::AddPlayer, 2, 0, "Bob", true, "a second player"},
    {Op::AddPlayer, 1, 0, "Dup", false, "an id taken by a player"},
    {Op::AddPlayer, 0, 0, "Zero", false, "id zero"},
    {Op::AddGroup, 10, 0, "Root", true, "a first group"},
    {Op::AddGroup, 1, 0, "Clash", false, "a group with a player's id"},
    {Op::AddPlayer, 10, 0, "Clash", false, "a player with a group's id"},
    {Op::AddGroup, 0, 0, "Zero", false, "a group with id zero"},
    {Op::AddGroup, 11, 0, "Side", true, "a second group"},
    {Op::AddMember, 10, 2, nullptr, true, "Bob joins first"},
    {Op::AddMember, 10, 1, nullptr, true, "then Ann"},
    {Op::AddMember, 10, 1, nullptr, false, "a membership already there"},
    {Op::AddMember, 10, 99, nullptr, false, "an absent player"},
    {Op::AddMember, 99, 1, nullptr, false, "an absent group"},
    {Op::AddMember, 10, 11, nullptr, false, "a group as a member"},
    {Op::AddMember, 11, 1, nullptr, true, "Ann in a second group"},
    {Op::RemoveMember, 11, 2, nullptr, false, "a membership that is not there"},
    {Op::RemoveMember, 99, 1, nullptr, false, "from an absent group"},
    {Op::Rename, 2, 0, "Bobby", true, "a player renamed"},
    {Op::Rename, 99, 0, "Nobody", false, "an absent player renamed"},
    {Op::Rename, 10, 0, "Nobody", false, "a group renamed as a player"},
    {Op::RenameGroup, 11, 0, "Aside", true, "a group renamed"},
    {Op::RenameGroup, 1, 0, "Nobody", false, "a player renamed as a group"},
    {Op::AddPlayer, 3, 0, "Cy", true, "a third player"},
    {Op::RemovePlayer, 1, 0, nullptr, true, "the first player leaves, from every group"},
    {Op::RemovePlayer, 1, 0, nullptr, false, "a player already gone"},
    {Op::RemoveGroup, 2, 0, nullptr, false, "a player removed as a group"},
    {Op::RemovePlayer, 11, 0, nullptr, false, "a group removed as a player"},
    {Op::AddPlayer, 1, 0, "Ann again", true, "a gone player's id comes back, last"},
    {Op::AddMember, 10, 3, nullptr, true, "Cy joins"},
    {Op::AddMember, 10, 1, nullptr, true, "Ann joins again, last"},
    {Op::RemoveMember, 10, 3, nullptr, true, "Cy leaves the group"},
    {Op::RemoveGroup, 10, 0, nullptr, true, "the first group goes"},
    {Op::AddGroup, 10, 0, "Root again", true, "its id comes back, last"},
    {Op::AddMember, 10, 2, nullptr, true, "the new group starts empty"},
    {Op::RemoveGroup, 10, 0, nullptr, true, "the last group goes"},
    {Op::AddGroup, 12, 0, "Third", true, "a third group"},
    {Op::AddMember, 12, 1, nullptr, true, "Ann in it"},
};

TEST(NameTable, EachChangeFitsTheTableOrChangesNothing) {
    NameTable table;
    for (const Step& step : kScript) {
        SCOPED_TRACE(step.why);
        // A full copy taken before the change, which must not follow later changes to the table,
        // or the comparison after a refusal would prove nothing.
        const NameTable before = table;
        EXPECT_EQ(Apply(table, step), step.accepted);
        if (!step.accepted) {
            EXPECT_EQ(table, before) << "a refused change changed the table";
        }
        ExpectLookupsMatch(table);
    }
    // Player 1 was created first but comes last here, because its removal and return count as a
    // new creation: 1, 2, 3 becomes 2, 3 and then 2, 3, 1.
    EXPECT_THAT(table.PlayerEntries(),
                ElementsAre(NameEntry{2, "Bobby"}, NameEntry{3, "Cy"}, NameEntry{1, "Ann again"}));
    EXPECT_THAT(table.GroupEntries(), ElementsAre(NameEntry{11, "Aside"}, NameEntry{12, "Third"}));
    // Group 11 still exists, so it yields an empty list; an id that is no group yields no value at
    // all, as the checks for 10 and 2 show.
    EXPECT_THAT(*table.MemberEntries(11), ElementsAre()) << "Ann's first membership left with her";
    EXPECT_THAT(*table.MemberEntries(12), ElementsAre(NameEntry{1, "Ann again"}));
    EXPECT_FALSE(table.MemberEntries(10).has_value()) << "a group that is gone";
    EXPECT_FALSE(table.MemberEntries(2).has_value()) << "a player is no group";
    EXPECT_THAT(table.GroupsOf(1), ElementsAre(12));
    EXPECT_THAT(table.GroupsOf(2), ElementsAre());
    EXPECT_TRUE(table.IsMember(12, 1));
    EXPECT_FALSE(table.IsMember(11, 1));
}

// Order by id (3, 5, 9), by creation (5, 3, 9) and by joining (9, 5, 3) all differ, so a list
// sorted the wrong way cannot pass by chance.
TEST(NameTable, MembersAreReportedInOrderOfJoiningWithTheirCurrentNames) {
    NameTable table;
    ASSERT_TRUE(table.AddGroup(7, "Root"));
    for (DPID id : {5u, 3u, 9u}) {
        ASSERT_TRUE(table.AddPlayer(id, "p" + std::to_string(id)));
    }
    for (DPID id : {9u, 5u, 3u}) {
        ASSERT_TRUE(table.AddMember(7, id));
    }
    // Renamed after joining: both lists must show the new name, with the player's place in each
    // unchanged.
    ASSERT_TRUE(table.RenamePlayer(5, "five"));
    EXPECT_THAT(*table.MemberEntries(7),
                ElementsAre(NameEntry{9, "p9"}, NameEntry{5, "five"}, NameEntry{3, "p3"}));
    EXPECT_THAT(table.PlayerEntries(),
                ElementsAre(NameEntry{5, "five"}, NameEntry{3, "p3"}, NameEntry{9, "p9"}));
}

// Equal is the same entries in the same order, however each table came to hold them.
TEST(NameTable, TablesAreEqualByTheirEntriesAndOrder) {
    // All players share the name x, so only ids and order can tell the tables apart: churned goes
    // from 1, 2, 3 to 2, 3, direct is built as 2, 3 and reordered as 3, 2.
    NameTable churned, direct, reordered;
    for (DPID id : {1u, 2u, 3u}) {
        ASSERT_TRUE(churned.AddPlayer(id, "x"));
    }
    ASSERT_TRUE(churned.RemovePlayer(1));
    for (DPID id : {2u, 3u}) {
        ASSERT_TRUE(direct.AddPlayer(id, "x"));
    }
    for (DPID id : {3u, 2u}) {
        ASSERT_TRUE(reordered.AddPlayer(id, "x"));
    }
    EXPECT_EQ(churned, direct);
    EXPECT_NE(churned, reordered);
    churned.Clear();
    EXPECT_EQ(churned, NameTable{});
    ExpectLookupsMatch(churned);
    // Id 2 was in the table just before the clear, so a leftover entry would make this a refused
    // duplicate.
    EXPECT_TRUE(churned.AddPlayer(2, "after a clear")) << "a cleared table forgets its ids";
}

}  // namespace
}  // namespace parlix::session
