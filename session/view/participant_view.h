// One service object's view of its session: the replica of the name table, which of its players
// are its own, and the translation of the host's ordered changes into events in the local queue
// (the delivery rules: who gets which event is decided by the host; this side queues each one,
// and a chat line once per addressed local player).
// Thread-safe: the network thread applies, the program thread reads through the accessors.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/table/name_table.h"
#include "session/view/event_queue.h"
#include "session/wire/wire.h"

namespace parlix::session {

class ParticipantView {
  public:
    // `isHost`: the host's own view, which queues events beyond the queue's limit
    // (the host refuses new changes from others while over it, which bounds the growth).
    ParticipantView(EventQueue& queue, bool isHost);

    // Network thread. False when an event did not fit in the queue: the change was not
    // applied, and the caller must leave the session (a client), so that the name table stays
    // exactly what the delivered events describe.
    bool Apply(const wire::Frame& frame);
    void LoadSnapshot(NameTable table);
    // The most players this replica takes: the session's dwMaxPlayers from the host's Welcome
    // (never above kMaxTablePlayers); a host that announces more is left.
    void SetPlayerLimit(std::size_t limit);
    // Queues SessionLost (with why, in words) the first time only.
    void MarkLost(std::string reason = {});
    // Queues what the link went through (LinkLost, LinkResumed), when this view reports it: a
    // few per outage, beyond the queue's limit if need be, since they carry no text to speak of.
    void NoteLink(Event e);
    // Whether NoteLink queues anything (the platform's object has no message for it).
    void ReportLinkEvents(bool report);

    // Program thread.
    bool IsLost() const;
    bool OwnsPlayer(DPID id) const;
    bool HasPlayer(DPID id) const;
    bool HasGroup(DPID id) const;
    bool IsMember(DPID group, DPID player) const;
    // What `read` takes out of the table, read under the lock: copy only what is needed (an
    // enumeration's entries), so that the network thread is held up for that much alone.
    template <typename Read>
    auto ReadTable(Read read) const {
        std::lock_guard lock(mutex_);
        return read(std::as_const(table_));
    }
    bool IsHost() const { return isHost_; }

  private:
    bool Queue(Event e);
    DPID Receiver() const;  // lock held
    void ApplyChat(const wire::Chat& chat);

    mutable std::mutex mutex_;
    NameTable table_;
    std::vector<DPID> own_;
    bool lost_ = false;
    bool reportLink_ = true;
    std::size_t playerLimit_ = kMaxTablePlayers;
    EventQueue& queue_;
    const bool isHost_;
};

}  // namespace parlix::session
