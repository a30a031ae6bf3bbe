/*
 * Applies requests to one name table and tells the participants what changed. A participant is let
 * in by Admit, brought up to date by SendSnapshot, then served by Handle and HandleChat until
 * Leave or Replace takes it out. Each request handler runs all its checks before it touches the
 * table, so a refusal changes nothing, and it announces only after the change. Ownership is held
 * twice, in each participant's player list and in the map from player to owner, and the two must
 * change together.
 */
#include "session/host/host_authority.h"

#include <algorithm>

#include "session/text/name_rules.h"
#include "session/text/utf8.h"

namespace parlix::session {

HostAuthority::HostAuthority(Config config) : config_(std::move(config)) {}

bool HostAuthority::Available() const {
    // Counts players, not participants: with a maximum of 6 and 5 players, any number of
    // participants may still be admitted, and the first to create a player takes the last place.
    return config_.maxPlayers == 0 || Occupancy() < config_.maxPlayers;
}

HostAuthority::Admission HostAuthority::Admit(Participant& p) {
    // Asked before the places are counted, so a joiner gets Busy even when the session is also
    // full. The host's own participant skips this check.
    if (!p.isHostOwn && OwnQueueFull()) {
        return Admission::Busy;
    }
    if (!Available()) {
        return Admission::Full;
    }
    // Only the pointer is kept: the participant must stay alive at this address until Leave or
    // Replace removes it. The caller admits it once, since the list is not searched for it here.
    participants_.push_back(&p);
    if (p.isHostOwn) {
        own_ = &p;
    }
    return Admission::Admitted;
}

void HostAuthority::SendTo(Participant& p, const wire::Frame& frame) {
    p.Deliver(frame, wire::EncodeShared(frame));
}

template <typename Send>
void HostAuthority::ForEachSnapshotFrame(Send&& send) const {
    send(wire::Welcome{config_.instance, config_.maxPlayers});
    for (const auto& g : table_.Groups()) {
        send(wire::SnapshotGroup{g.id, g.name});
    }
    for (const auto& pl : table_.Players()) {
        send(wire::SnapshotPlayer{pl.id, pl.flags, pl.name});
    }
    // A second pass over the groups, so that both ids of a membership have reached the joiner
    // before the membership itself.
    for (const auto& g : table_.Groups()) {
        for (DPID m : g.members) {
            send(wire::SnapshotMember{g.id, m});
        }
    }
    send(wire::SnapshotEnd{CurrentPlayers()});
}

const wire::SharedBytes& HostAuthority::EncodedSnapshot() {
    // Everything in it follows from the table (its count of players included): it stays right
    // until the table changes.
    if (!snapshot_ || snapshotChanges_ != table_.Changes()) {
        // A fresh buffer for each rebuild, because a participant may still hold the previous one
        // and must keep the bytes it was given.
        auto bytes = std::make_shared<wire::Bytes>();
        ForEachSnapshotFrame([&](const wire::Frame& frame) {
            wire::Bytes encoded = wire::EncodeFrame(frame);
            bytes->insert(bytes->end(), encoded.begin(), encoded.end());
        });
        snapshot_ = std::move(bytes);
        snapshotChanges_ = table_.Changes();
    }
    return snapshot_;
}

void HostAuthority::SendSnapshot(Participant& p) {
    if (p.TakesEncodedSnapshot()) {
        p.DeliverEncoded(EncodedSnapshot());
        return;
    }
    ForEachSnapshotFrame([&](const wire::Frame& frame) { SendTo(p, frame); });
}

void HostAuthority::Announce(const wire::Frame& frame, Participant& actor) {
    // Encoded once and shared by all receivers. With four participants, the actor among them, and
    // an encoding of 50 bytes, all four get the frame and the actor is charged 3 * 50 = 150.
    auto encoded = wire::EncodeShared(frame);
    std::size_t others = 0;
    for (Participant* p : participants_) {
        p->Deliver(frame, encoded);
        others += p != &actor;
    }
    actor.ChargeFanOut(others * encoded->size());
}

void HostAuthority::Leave(Participant& p) {
    auto it = std::find(participants_.begin(), participants_.end(), &p);
    // A participant that is not in the list is ignored, so a second Leave does nothing.
    if (it == participants_.end()) {
        return;
    }
    // Taken out before the announcements: the one leaving hears nothing of its own removal, and
    // every remaining receiver counts towards its charge.
    participants_.erase(it);
    if (own_ == &p) {
        own_ = nullptr;
    }
    for (DPID player : p.players) {
        // Memberships go before the player, so that those listening never hold a member whose
        // player is already destroyed.
        for (DPID group : table_.GroupsOf(player)) {
            table_.RemoveMember(group, player);
            Announce(wire::MemberRemoved{group, player}, p);
        }
        table_.RemovePlayer(player);
        owners_.erase(player);
        Announce(wire::PlayerDestroyed{player}, p);
    }
    // Cleared only now, because the loop above walks this list.
    p.players.clear();
}

void HostAuthority::Replace(Participant& from, Participant& to) {
    // The entry found here is overwritten in place, which keeps the order of delivery. The caller
    // passes a `to` that is not yet in the list, or it would be there twice.
    auto it = std::find(participants_.begin(), participants_.end(), &from);
    if (it == participants_.end() || &from == &to) {
        return;
    }
    *it = &to;
    to.players = std::move(from.players);
    // A moved-from vector has no guaranteed content; this makes it empty for certain.
    from.players.clear();
    to.chatMark = from.chatMark;
    for (DPID player : to.players) {
        // Without this the map would still point at `from`, which its holder may destroy after the
        // exchange.
        owners_[player] = &to;
    }
}

bool HostAuthority::MayActOn(const Participant& p, DPID player) const {
    if (p.isHostOwn) {
        // True even for an id that does not exist, so callers look the player up first.
        return true;
    }
    auto it = owners_.find(player);
    return it != owners_.end() && it->second == &p;
}

bool HostAuthority::OwnedByHost(DPID player) const {
    auto it = owners_.find(player);
    // An unknown player counts as not the host's, which makes Rename apply the stricter remote
    // rules to it.
    return it != owners_.end() && it->second->isHostOwn;
}

bool HostAuthority::PassesForHost(std::string_view name) const {
    if (hostNames_.empty()) {
        return false;
    }
    // The candidate is read once and then compared with each remembered host name.
    const NameReading reading(name);
    return std::any_of(hostNames_.begin(), hostNames_.end(),
                       [&reading](const NameReading& host) { return reading.PassesFor(host); });
}

void HostAuthority::RememberHostName(std::string_view name) {
    NameReading reading(name);
    if (std::find(hostNames_.begin(), hostNames_.end(), reading) == hostNames_.end()) {
        hostNames_.push_back(std::move(reading));
    }
}

bool HostAuthority::NextId(DPID& id) {
    if (nextId_ == 0) {
        return false;  // every id has been given once; none is reused
    }
    // Ids start at 1. After 0xFFFFFFFF is given the counter wraps to 0, and the check above
    // refuses from then on.
    id = nextId_++;
    return true;
}

wire::Reply HostAuthority::Handle(Participant& p, const wire::Request& r) {
    // The id stays 0 unless a create handler gets as far as NextId, which comes after its other
    // checks, so a refused request carries no id.
    wire::Reply reply{r.requestId, DP_OK, 0};
    // The state: only an admitted participant reaches here (its connection has joined).
    if (std::find(participants_.begin(), participants_.end(), &p) == participants_.end()) {
        reply.result = DPERR_NOCONNECTION;
        return reply;
    }
    switch (r.op) {
        case wire::RequestOp::CreatePlayer:
            reply.result = CreatePlayer(p, r.text, reply.id);
            break;
        case wire::RequestOp::CreateGroup:
            reply.result = CreateGroup(p, r.text, reply.id);
            break;
        case wire::RequestOp::DestroyGroup:
            reply.result = DestroyGroup(p, r.group);
            break;
        case wire::RequestOp::AddPlayerToGroup:
            reply.result = AddMember(p, r.group, r.player);
            break;
        case wire::RequestOp::DeletePlayerFromGroup:
            reply.result = RemoveMember(p, r.group, r.player);
            break;
        case wire::RequestOp::SetPlayerName:
            reply.result = Rename(p, r.player, r.text);
            break;
    }
    return reply;
}

HRESULT HostAuthority::CreatePlayer(Participant& p, std::string_view name, DPID& id) {
    if ((p.isHostOwn ? CheckPlayerName(name) : CheckRemotePlayerName(name)) != NameProblem::None) {
        return DPERR_INVALIDPARAMS;
    }
    if (!p.isHostOwn) {
        // One connection, one person: more players would take the places of others.
        if (config_.playersPerParticipant != 0 &&
            p.players.size() >= config_.playersPerParticipant) {
            return DPERR_CANTCREATEPLAYER;
        }
        if (PassesForHost(name)) {
            return DPERR_ACCESSDENIED;
        }
    }
    // The place is taken here, in the same step as the player: the answer a joiner gets when
    // the session filled up since its Welcome is the one a full session gives at the door.
    if (config_.maxPlayers != 0 && Occupancy() >= config_.maxPlayers) {
        return DPERR_CANTCREATEPLAYER;
    }
    if (table_.Players().size() >= kMaxTablePlayers) {
        return DPERR_CANTCREATEPLAYER;  // a session without a maximum is still bounded
    }
    if (!p.isHostOwn && OwnQueueFull()) {
        return DPERR_GENERIC;
    }
    // Drawn after every other check, so that a refused request does not use up an id.
    if (!NextId(id)) {
        return DPERR_CANTCREATEPLAYER;
    }
    // The host's own players are marked as the host's, for every participant to show as such;
    // no request can ask for the mark.
    const DWORD flags = p.isHostOwn ? DPPLAYER_SERVERPLAYER : 0;
    table_.AddPlayer(id, name, flags);
    if (p.isHostOwn) {
        RememberHostName(name);
    }
    // The table, the player list and the owner map are all updated before anything is sent, so the
    // count in the frames includes the new player.
    p.players.push_back(id);
    owners_[id] = &p;
    auto current = CurrentPlayers();
    wire::PlayerCreated others{id, current, false, flags, name};
    // Differs from the other frame only in the flag set to true, which tells the creator that this
    // player is its own. It therefore needs its own encoding, which is not charged.
    wire::PlayerCreated creator{id, current, true, flags, name};
    auto encoded = wire::EncodeShared(others);
    std::size_t reached = 0;
    for (Participant* q : participants_) {
        if (q == &p) {
            SendTo(*q, creator);
        } else {
            q->Deliver(others, encoded);
            ++reached;
        }
    }
    p.ChargeFanOut(reached * encoded->size());
    return DP_OK;
}

HRESULT HostAuthority::CreateGroup(Participant& p, std::string_view name, DPID& id) {
    if (!IsAcceptableText(name)) {
        return DPERR_INVALIDPARAMS;
    }
    if (!p.isHostOwn) {
        return DPERR_ACCESSDENIED;
    }
    if (table_.Groups().size() >= kMaxGroups) {
        return DPERR_CANTCREATEGROUP;
    }
    // Groups and players draw from the same counter, so an id names one or the other. HandleChat
    // relies on this to tell what a line is addressed to.
    if (!NextId(id)) {
        return DPERR_CANTCREATEGROUP;
    }
    table_.AddGroup(id, name);
    Announce(wire::GroupCreated{id, name}, p);
    return DP_OK;
}

HRESULT HostAuthority::DestroyGroup(Participant& p, DPID group) {
    const GroupRecord* g = table_.FindGroup(group);
    if (!g) {
        return DPERR_INVALIDGROUP;
    }
    if (!p.isHostOwn) {
        return DPERR_ACCESSDENIED;
    }
    // A copy, because RemoveMember changes the group's own list during the loop.
    std::vector<DPID> members = g->members;
    for (DPID m : members) {
        table_.RemoveMember(group, m);
        Announce(wire::MemberRemoved{group, m}, p);
    }
    table_.RemoveGroup(group);
    Announce(wire::GroupDestroyed{group}, p);
    return DP_OK;
}

HRESULT HostAuthority::AddMember(Participant& p, DPID group, DPID player) {
    if (!table_.FindGroup(group)) {
        return DPERR_INVALIDGROUP;
    }
    // Adding a player that is already in the group is refused, not treated as a success.
    if (!table_.FindPlayer(player) || table_.IsMember(group, player)) {
        return DPERR_INVALIDPLAYER;
    }
    if (!MayActOn(p, player)) {
        return DPERR_ACCESSDENIED;
    }
    // One channel at a time: a player in two would hear and speak in both.
    if (!OwnedByHost(player) && !table_.GroupsOf(player).empty()) {
        // The rule follows the owner, not the one asking: even the host must remove a remote
        // player from its group before adding it to another. The host's own players may be in
        // several.
        return DPERR_ACCESSDENIED;
    }
    if (!p.isHostOwn && OwnQueueFull()) {
        return DPERR_GENERIC;
    }
    table_.AddMember(group, player);
    Announce(wire::MemberAdded{group, player}, p);
    return DP_OK;
}

HRESULT HostAuthority::RemoveMember(Participant& p, DPID group, DPID player) {
    if (!table_.FindGroup(group)) {
        return DPERR_INVALIDGROUP;
    }
    if (!table_.FindPlayer(player) || !table_.IsMember(group, player)) {
        return DPERR_INVALIDPLAYER;
    }
    if (!MayActOn(p, player)) {
        return DPERR_ACCESSDENIED;
    }
    // Only a requested removal waits for the queue; Leave removes members without asking.
    if (!p.isHostOwn && OwnQueueFull()) {
        return DPERR_GENERIC;
    }
    table_.RemoveMember(group, player);
    Announce(wire::MemberRemoved{group, player}, p);
    return DP_OK;
}

HRESULT HostAuthority::Rename(Participant& p, DPID player, std::string_view name) {
    // The rules follow whose the player is: the host may rename a remote player, but only to
    // what a remote player may be called.
    const bool hostsPlayer = OwnedByHost(player);
    if ((hostsPlayer ? CheckPlayerName(name) : CheckRemotePlayerName(name)) != NameProblem::None) {
        return DPERR_INVALIDPARAMS;
    }
    if (!table_.FindPlayer(player)) {
        return DPERR_INVALIDPLAYER;
    }
    if (!MayActOn(p, player)) {
        return DPERR_ACCESSDENIED;
    }
    // Binds the host too when it renames a remote player.
    if (!hostsPlayer && PassesForHost(name)) {
        return DPERR_ACCESSDENIED;
    }
    if (!p.isHostOwn && OwnQueueFull()) {
        return DPERR_GENERIC;
    }
    table_.RenamePlayer(player, name);
    if (hostsPlayer) {
        RememberHostName(name);
    }
    Announce(wire::NameSet{DPPLAYERTYPE_PLAYER, player, name}, p);
    return DP_OK;
}

void HostAuthority::HandleChat(Participant& p, const wire::ChatSend& c) {
    // A chat line has no answer: what is refused is simply not relayed.
    if (std::find(participants_.begin(), participants_.end(), &p) == participants_.end()) {
        return;
    }
    if (!IsAcceptableChatText(c.text)) {
        return;
    }
    // Stricter than MayActOn: even the host's own participant cannot speak as a remote player.
    auto owner = owners_.find(c.from);
    if (owner == owners_.end() || owner->second != &p) {
        return;  // only as its own player
    }
    // Anyone but the host speaks in its own channel only: a line to one player, to everyone or
    // to a channel it is not in would reach people who cannot see where it came from.
    if (!p.isHostOwn && !table_.IsMember(c.to, c.from)) {
        return;
    }
    // Both target fields start at 0 and stay so for a line to everyone.
    wire::Chat out{c.from, 0, 0, c.text};
    // A new epoch makes all earlier marks stale without resetting them. If a participant owns
    // players 7 and 9 in the group and the epoch is 5, player 7 sets its mark to 5 and player 9
    // finds it there, so the line is delivered once. Counting up before use keeps a fresh mark of
    // 0 from matching.
    ++chatEpoch_;
    std::vector<Participant*> targets;
    auto mark = [&](DPID player) {
        // Skips the speaking player, not its participant: another addressed player of the same
        // participant still brings the line back to it.
        if (player == c.from) {
            return;
        }
        auto it = owners_.find(player);
        if (it == owners_.end() || it->second->chatMark == chatEpoch_) {
            return;
        }
        it->second->chatMark = chatEpoch_;
        targets.push_back(it->second);
    };
    if (c.to == DPID_ALLPLAYERS) {
        if (!p.isHostOwn) {
            return;
        }
        for (Participant* q : participants_) {
            for (DPID player : q->players) {
                mark(player);
            }
        }
    } else if (const GroupRecord* g = table_.FindGroup(c.to)) {
        out.toGroup = c.to;
        for (DPID m : g->members) {
            mark(m);
        }
    } else if (table_.FindPlayer(c.to)) {
        out.toPlayer = c.to;
        mark(c.to);
    } else {
        return;
    }
    // Nobody to reach, for example when the speaker is alone in its group: nothing is encoded or
    // charged.
    if (targets.empty()) {
        return;
    }
    auto encoded = wire::EncodeShared(out);
    for (Participant* q : targets) {
        q->Deliver(out, encoded);
    }
    p.ChargeFanOut(targets.size() * encoded->size());
}

}  // namespace parlix::session
