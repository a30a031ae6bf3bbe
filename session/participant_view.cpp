/*
 * Keeps one participant's copy of the session's players and groups, and turns wire frames into
 * messages for its queue. Where Apply queues a system message it does so before it changes the
 * table, so an overflow leaves the table as it was and returns false. Chat takes its own path
 * through ApplyChat, which queues a copy for each own player concerned. Receiver, Queue and
 * ApplyChat take no lock themselves and rely on Apply holding mutex_.
 */
#include "session/participant_view.h"

#include <algorithm>

namespace parlix::session {

ParticipantView::ParticipantView(MessageQueue& queue, bool isHost)
    : queue_(queue), isHost_(isHost) {}

DPID ParticipantView::Receiver() const {
    // System messages go to one own player, the earliest still there, not to each of them; 0 when
    // there is none.
    return own_.empty() ? 0 : own_.front();
}

bool ParticipantView::Queue(SessionMessage m) {
    m.receiver = Receiver();
    // Any result but Overflow counts as queued.
    return queue_.Push(std::move(m), isHost_) != MessageQueue::PushResult::Overflow;
}

bool ParticipantView::Apply(const wire::Frame& frame) {
    std::lock_guard lock(mutex_);
    // Frames after the loss are swallowed as a success, so that Apply queues nothing behind the
    // session-lost message.
    if (lost_) {
        return true;
    }
    if (auto* f = std::get_if<wire::PlayerCreated>(&frame)) {
        // Own players count towards the limit too, as they are in the same table.
        if (table_.Players().size() >= playerLimit_) {
            return false;  // more than any session holds: leave it
        }
        if (f->yours) {
            // An own player is recorded without a message, and own_ gains the id only when the
            // table took it.
            if (!table_.AddPlayer(f->id, f->name)) {
                return true;
            }
            own_.push_back(f->id);
            return true;
        }
        if (table_.FindPlayer(f->id)) {
            return true;
        }
        // The player count comes from the frame here; for a group, below, it is the size of the
        // local table.
        SessionMessage m{
            DPSYS_CREATEPLAYERORGROUP, DPPLAYERTYPE_PLAYER, f->id, 0, 0, f->currentPlayers, 0,
            std::string(f->name)};
        if (!Queue(std::move(m))) {
            return false;
        }
        table_.AddPlayer(f->id, f->name);
    } else if (auto* f = std::get_if<wire::GroupCreated>(&frame)) {
        // A group whose id already belongs to a known player is ignored as well.
        if (table_.FindGroup(f->id) || table_.FindPlayer(f->id)) {
            return true;
        }
        SessionMessage m{DPSYS_CREATEPLAYERORGROUP,
                         DPPLAYERTYPE_GROUP,
                         f->id,
                         0,
                         0,
                         static_cast<DWORD>(table_.Players().size()),
                         0,
                         std::string(f->name)};
        if (!Queue(std::move(m))) {
            return false;
        }
        table_.AddGroup(f->id, f->name);
    } else if (auto* f = std::get_if<wire::PlayerDestroyed>(&frame)) {
        if (!table_.FindPlayer(f->id)) {
            return true;
        }
        // Queued while the id is still in own_: with own players 5 and 7, the message that 5 is
        // gone is addressed to 5, and later ones to 7.
        if (!Queue({DPSYS_DESTROYPLAYERORGROUP, DPPLAYERTYPE_PLAYER, f->id, 0, 0, 0, 0, {}})) {
            return false;
        }
        table_.RemovePlayer(f->id);
        std::erase(own_, f->id);
    } else if (auto* f = std::get_if<wire::GroupDestroyed>(&frame)) {
        if (!table_.FindGroup(f->id)) {
            return true;
        }
        if (!Queue({DPSYS_DESTROYPLAYERORGROUP, DPPLAYERTYPE_GROUP, f->id, 0, 0, 0, 0, {}})) {
            return false;
        }
        table_.RemoveGroup(f->id);
    } else if (auto* f = std::get_if<wire::MemberAdded>(&frame)) {
        // Both ids must be known and the membership new, so the message names only entries of the
        // table.
        if (!table_.FindGroup(f->group) || !table_.FindPlayer(f->player) ||
            table_.IsMember(f->group, f->player)) {
            return true;
        }
        if (!Queue({DPSYS_ADDPLAYERTOGROUP, 0, 0, f->group, f->player, 0, 0, {}})) {
            return false;
        }
        table_.AddMember(f->group, f->player);
    } else if (auto* f = std::get_if<wire::MemberRemoved>(&frame)) {
        if (!table_.IsMember(f->group, f->player)) {
            return true;
        }
        if (!Queue({DPSYS_DELETEPLAYERFROMGROUP, 0, 0, f->group, f->player, 0, 0, {}})) {
            return false;
        }
        table_.RemoveMember(f->group, f->player);
    } else if (auto* f = std::get_if<wire::NameSet>(&frame)) {
        // Any type but DPPLAYERTYPE_PLAYER is taken as a group, here and in the rename below.
        bool known = f->playerType == DPPLAYERTYPE_PLAYER ? table_.FindPlayer(f->id) != nullptr
                                                          : table_.FindGroup(f->id) != nullptr;
        if (!known) {
            return true;
        }
        SessionMessage m{DPSYS_SETPLAYERORGROUPNAME, f->playerType, f->id, 0, 0, 0, 0,
                         std::string(f->name)};
        if (!Queue(std::move(m))) {
            return false;
        }
        if (f->playerType == DPPLAYERTYPE_PLAYER) {
            table_.RenamePlayer(f->id, f->name);
        } else {
            table_.RenameGroup(f->id, f->name);
        }
    } else if (auto* f = std::get_if<wire::Chat>(&frame)) {
        // Returns nothing: unlike a system message, a chat line that finds the queue full does not
        // make Apply fail.
        ApplyChat(*f);
    }
    // Frame types not handled above are accepted without effect.
    return true;
}

void ParticipantView::ApplyChat(const wire::Chat& c) {
    auto deliver = [&](DPID player) {
        // The sender gets no echo, however the line was addressed.
        if (player == c.from) {
            return;
        }
        // The receiver is set for each copy here; Queue would put the first own player in its
        // place.
        SessionMessage m{DPSYS_CHAT, 0, c.from, c.toGroup,
                         c.toPlayer, 0, player, std::string(c.text)};
        queue_.Push(std::move(m));  // a chat line that does not fit is dropped and counted
    };
    // toPlayer is looked at before toGroup, and with both 0 the line is for everyone: sent by 5 to
    // all, it reaches 7 but not 5 when both are own players.
    for (DPID own : own_) {
        if (c.toPlayer != 0) {
            if (own == c.toPlayer) {
                deliver(own);
            }
        } else if (c.toGroup != 0) {
            if (table_.IsMember(c.toGroup, own)) {
                deliver(own);
            }
        } else {
            deliver(own);
        }
    }
}

void ParticipantView::LoadSnapshot(NameTable table) {
    std::lock_guard lock(mutex_);
    // Replaces the table without queueing any message, and leaves own_ as it is.
    table_ = std::move(table);
}

void ParticipantView::SetPlayerLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    // 0 asks for the largest limit, and a greater value is cut to it.
    playerLimit_ = limit == 0 ? kMaxTablePlayers : std::min(limit, kMaxTablePlayers);
}

void ParticipantView::MarkLost() {
    std::lock_guard lock(mutex_);
    // Only the first call queues the session-lost message.
    if (lost_) {
        return;
    }
    lost_ = true;
    queue_.PushSessionLost();
}

bool ParticipantView::IsLost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

bool ParticipantView::OwnsPlayer(DPID id) const {
    std::lock_guard lock(mutex_);
    // 0 is refused outright, as Receiver uses it for no player.
    return id != 0 && std::find(own_.begin(), own_.end(), id) != own_.end();
}

bool ParticipantView::HasPlayer(DPID id) const {
    std::lock_guard lock(mutex_);
    return table_.FindPlayer(id) != nullptr;
}

bool ParticipantView::HasGroup(DPID id) const {
    std::lock_guard lock(mutex_);
    return table_.FindGroup(id) != nullptr;
}

bool ParticipantView::IsMember(DPID group, DPID player) const {
    std::lock_guard lock(mutex_);
    return table_.IsMember(group, player);
}

NameTable ParticipantView::Table() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can read it while later frames change table_.
    return table_;
}

std::vector<DPID> ParticipantView::OwnPlayers() const {
    std::lock_guard lock(mutex_);
    return own_;
}

}  // namespace parlix::session
