/*
 * Turns the host's frames into local events and keeps the replica table in step with them. Apply
 * handles a table change as check, queue, then change, all under one lock: a frame that would
 * change nothing queues nothing, and a refused event leaves the table as it was. Chat changes no
 * table and is copied to the local players it addresses. After MarkLost, Apply and NoteLink do
 * nothing, while the accessors go on reading the table. The view's lock is held while the queue
 * takes its own, so that order must be kept everywhere.
 */
#include "session/view/participant_view.h"

#include <algorithm>

#include "session/base/overloaded.h"

namespace parlix::session {

ParticipantView::ParticipantView(EventQueue& queue, bool isHost) : queue_(queue), isHost_(isHost) {}

// The player an event is addressed to when it is not a chat line: the first of the own players
// still present, or 0 while there is none.
DPID ParticipantView::Receiver() const {
    return own_.empty() ? 0 : own_.front();
}

bool ParticipantView::Queue(Event e) {
    // The host's view forces its events in, so for it this is always true; only a client can see
    // Overflow here.
    return queue_.Push(Delivery{std::move(e), Receiver()}, isHost_) !=
           EventQueue::PushResult::Overflow;
}

bool ParticipantView::Apply(const wire::Frame& frame) {
    std::lock_guard lock(mutex_);
    if (lost_) {
        // True rather than false: the session is already over, and false would ask the caller to
        // leave it.
        return true;
    }
    return std::visit(
        Overloaded{
            [this](const wire::PlayerCreated& f) {
                // Checked before anything else, so at the limit even a repeated id returns false.
                // With a limit of 4, the frame that arrives when the table holds 4 players is
                // refused.
                if (table_.Players().size() >= playerLimit_) {
                    return false;  // more than any session holds: leave it
                }
                if (f.yours) {
                    // An own player is recorded without an event, and `own_` grows only if the
                    // table took the player, which keeps an id from being listed twice.
                    if (table_.AddPlayer(f.id, f.name, f.flags)) {
                        own_.push_back(f.id);
                    }
                    return true;
                }
                if (table_.FindPlayer(f.id)) {
                    return true;
                }
                // The name is copied because the frame's text is only a view into the received
                // bytes, while the event outlives them in the queue.
                if (!Queue(event::PlayerCreated{f.id, std::string(f.name), f.flags,
                                                f.currentPlayers})) {
                    return false;
                }
                table_.AddPlayer(f.id, f.name, f.flags);
                return true;
            },
            [this](const wire::GroupCreated& f) {
                // An id already held by a player is skipped too, so a group never shares an id
                // with a player known at that moment.
                if (table_.FindGroup(f.id) || table_.FindPlayer(f.id)) {
                    return true;
                }
                if (!Queue(event::GroupCreated{f.id, std::string(f.name),
                                               static_cast<DWORD>(table_.Players().size())})) {
                    return false;
                }
                table_.AddGroup(f.id, f.name);
                return true;
            },
            [this](const wire::PlayerDestroyed& f) {
                if (!table_.FindPlayer(f.id)) {
                    return true;
                }
                // Queued while the player is still in `own_`, so the event for the only own player
                // is addressed to that player and not to 0.
                if (!Queue(event::PlayerDestroyed{f.id})) {
                    return false;
                }
                table_.RemovePlayer(f.id);
                std::erase(own_, f.id);
                return true;
            },
            [this](const wire::GroupDestroyed& f) {
                if (!table_.FindGroup(f.id)) {
                    return true;
                }
                if (!Queue(event::GroupDestroyed{f.id})) {
                    return false;
                }
                table_.RemoveGroup(f.id);
                return true;
            },
            [this](const wire::MemberAdded& f) {
                // A membership needs both ends in the table; a frame naming an unknown group or
                // player is passed over, not treated as a failure.
                if (!table_.FindGroup(f.group) || !table_.FindPlayer(f.player) ||
                    table_.IsMember(f.group, f.player)) {
                    return true;
                }
                if (!Queue(event::PlayerAdded{f.group, f.player})) {
                    return false;
                }
                table_.AddMember(f.group, f.player);
                return true;
            },
            [this](const wire::MemberRemoved& f) {
                if (!table_.IsMember(f.group, f.player)) {
                    return true;
                }
                if (!Queue(event::PlayerRemoved{f.group, f.player})) {
                    return false;
                }
                table_.RemoveMember(f.group, f.player);
                return true;
            },
            [this](const wire::NameSet& f) {
                // Every type other than DPPLAYERTYPE_PLAYER is taken as a group.
                bool player = f.playerType == DPPLAYERTYPE_PLAYER;
                bool known =
                    player ? table_.FindPlayer(f.id) != nullptr : table_.FindGroup(f.id) != nullptr;
                if (!known) {
                    return true;
                }
                Event renamed = player ? Event(event::PlayerRenamed{f.id, std::string(f.name)})
                                       : Event(event::GroupRenamed{f.id, std::string(f.name)});
                if (!Queue(std::move(renamed))) {
                    return false;
                }
                if (player) {
                    table_.RenamePlayer(f.id, f.name);
                } else {
                    table_.RenameGroup(f.id, f.name);
                }
                return true;
            },
            [this](const wire::Chat& f) {
                ApplyChat(f);
                return true;
            },
            // Not changes of the table (the link takes the snapshot and the rest itself).
            [](const OneOf<wire::Hello, wire::Welcome, wire::Refuse, wire::Heartbeat, wire::Request,
                           wire::Reply, wire::ChatSend, wire::SnapshotPlayer, wire::SnapshotGroup,
                           wire::SnapshotMember, wire::SnapshotEnd, wire::ResumeTicket, wire::Ack,
                           wire::Resume, wire::Resumed> auto&) { return true; },
        },
        frame);
}

// Queues one copy per addressed own player, never one for the sender. With own players 3 and 5, a
// line from 3 to everyone gives a single copy, for 5. A nonzero `toPlayer` takes precedence over
// `toGroup`, and with both zero the line is for everyone. The push result is ignored because a
// lost chat line does not put the table out of step.
void ParticipantView::ApplyChat(const wire::Chat& c) {
    auto deliver = [&](DPID player) {
        if (player == c.from) {
            return;
        }
        // A chat line that does not fit is dropped (and the queue reports the drops).
        queue_.Push(Delivery{
            event::Chat{c.from, c.toGroup, c.toPlayer, player, std::string(c.text)}, player});
    };
    for (DPID own : own_) {
        if (c.toPlayer != 0) {
            if (own == c.toPlayer) {
                deliver(own);
            }
        } else if (c.toGroup != 0) {
            // Membership is read from the replica as it stands now, so chat has to be applied in
            // the same order as the member changes around it.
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
    // Replaces the whole table without queuing events and leaves `own_` as it is.
    table_ = std::move(table);
}

void ParticipantView::SetPlayerLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    // Zero stands for no limit from the session, which leaves the table's own maximum. A lower
    // limit removes nobody already in the table; it only stops further players.
    playerLimit_ = limit == 0 ? kMaxTablePlayers : std::min(limit, kMaxTablePlayers);
}

void ParticipantView::MarkLost(std::string reason) {
    std::lock_guard lock(mutex_);
    if (lost_) {
        return;
    }
    // Set under the same lock that Apply and NoteLink take, so neither can queue an event behind
    // SessionLost.
    lost_ = true;
    queue_.PushSessionLost(std::move(reason));
}

void ParticipantView::NoteLink(Event e) {
    std::lock_guard lock(mutex_);
    if (lost_ || !reportLink_) {
        return;
    }
    // Forced, so the result needs no check: a link event is neither dropped nor refused.
    queue_.Push(Delivery{std::move(e), Receiver()}, true);
}

void ParticipantView::ReportLinkEvents(bool report) {
    std::lock_guard lock(mutex_);
    reportLink_ = report;
}

bool ParticipantView::IsLost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

bool ParticipantView::OwnsPlayer(DPID id) const {
    std::lock_guard lock(mutex_);
    // Zero is what Receiver gives when there is no own player, so it never counts as one.
    return id != 0 && std::find(own_.begin(), own_.end(), id) != own_.end();
}

bool ParticipantView::HasPlayer(DPID id) const {
    std::lock_guard lock(mutex_);
    // The pointer into the table is reduced to a bool before the lock goes, since the network
    // thread may change the table right after.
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

}  // namespace parlix::session
