// The host's authority over a session: the true name table, the participants and their players,
// the checks of every request in one fixed order (the participant's state, the text, the ids, the
// right to act, the host's capacity), then the change, then its announcement to everyone in one
// order. It relays chat lines to the participants whose players are addressed. A participant is
// an adversary until checked: it has its own players only (as many as the limit allows), names
// that cannot pass for the host's player or for a notice, one channel at a time, and chat lines
// to its own channel only; the host's own participant alone sends to everyone.
// Transport-free (participants are an interface), so the fuzz target drives it directly.
// Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/session_interface.h"
#include "session/table/name_table.h"
#include "session/text/name_reading.h"
#include "session/wire/wire.h"

namespace parlix::session {

// One side of the session as the host sees it: the host's own service object or a connection.
class Participant {
  public:
    virtual ~Participant() = default;
    // Called in the session's order; `encoded` is the same frame ready to send.
    virtual void Deliver(const wire::Frame& frame, const wire::SharedBytes& encoded) = 0;
    // The bytes that this participant's action (or leave) made the host send to the others.
    virtual void ChargeFanOut(std::size_t bytes) { (void)bytes; }
    // A participant that sends what it is given (a remote one) takes the snapshot as the bytes
    // of all its frames at once, shared with every joiner until the table changes.
    virtual bool TakesEncodedSnapshot() const { return false; }
    virtual void DeliverEncoded(const wire::SharedBytes& bytes) { (void)bytes; }

    bool isHostOwn = false;
    std::vector<DPID> players;   // in order of creation
    std::uint64_t chatMark = 0;  // relay bookkeeping
};

class HostAuthority {
  public:
    struct Config {
        GUID application{};
        GUID instance{};
        DWORD maxPlayers = 0;  // 0: no limit of the session's own
        std::string name;
        unsigned playersPerParticipant = 0;  // but the host's own; 0: no limit
    };
    enum class Admission { Admitted, Full, Busy };

    explicit HostAuthority(Config config);

    // Lets the participant hear the session. It takes no place: places are players, each taken
    // in one step by CreatePlayer, so two joiners never both take the last one. Full when every
    // place has its player (what the search answer says); Busy while the host's own queue is
    // over its limit.
    Admission Admit(Participant& p);
    // The joiner's copy of the name table (Welcome, the entries, SnapshotEnd), sent to it alone.
    void SendSnapshot(Participant& p);
    // Announces the removal of the participant's players (from each group, then destroyed) and
    // frees its place.
    void Leave(Participant& p);
    // Gives `from`'s place to `to` (a participant that came back on a new connection): its
    // players, their ownership, its turn among the participants and its relay mark; nothing is
    // announced, and `from` is no longer a participant.
    void Replace(Participant& from, Participant& to);

    wire::Reply Handle(Participant& p, const wire::Request& request);
    void HandleChat(Participant& p, const wire::ChatSend& chat);

    // Set by the host's service: true while the host's own queue is over its limit, during which
    // changes by other participants (and joins) are refused.
    std::function<bool()> ownQueueFull;

    const NameTable& Table() const { return table_; }
    const Config& Session() const { return config_; }
    DWORD CurrentPlayers() const { return static_cast<DWORD>(table_.Players().size()); }
    bool Available() const;
    std::size_t ParticipantCount() const { return participants_.size(); }

  private:
    // Places taken: one per player, whoever's; a participant without one takes none.
    std::size_t Occupancy() const { return table_.Players().size(); }
    bool OwnQueueFull() const { return ownQueueFull && ownQueueFull(); }
    bool MayActOn(const Participant& p, DPID player) const;
    bool OwnedByHost(DPID player) const;
    // Whether a player of anyone but the host would pass for the host's player under `name`,
    // by any name that player has had.
    bool PassesForHost(std::string_view name) const;
    void RememberHostName(std::string_view name);
    // To every participant; what the others get is charged to `actor`.
    void Announce(const wire::Frame& frame, Participant& actor);
    void SendTo(Participant& p, const wire::Frame& frame);
    // Calls `send` with each frame of the snapshot, in order.
    template <typename Send>
    void ForEachSnapshotFrame(Send&& send) const;
    const wire::SharedBytes& EncodedSnapshot();
    HRESULT CreatePlayer(Participant& p, std::string_view name, DPID& id);
    HRESULT CreateGroup(Participant& p, std::string_view name, DPID& id);
    HRESULT DestroyGroup(Participant& p, DPID group);
    HRESULT AddMember(Participant& p, DPID group, DPID player);
    HRESULT RemoveMember(Participant& p, DPID group, DPID player);
    HRESULT Rename(Participant& p, DPID player, std::string_view name);
    bool NextId(DPID& id);

    Config config_;
    NameTable table_;
    std::vector<Participant*> participants_;  // in order of admission
    Participant* own_ = nullptr;              // the host's own participant, once admitted
    std::unordered_map<DPID, Participant*> owners_;
    // How each name the host's players have had in this session reads, each once: a name the
    // host gave up still reads as the host to those who saw it.
    std::vector<NameReading> hostNames_;
    DPID nextId_ = 1;
    std::uint64_t chatEpoch_ = 0;
    wire::SharedBytes snapshot_;  // the encoded snapshot of the table as it was at
    std::uint64_t snapshotChanges_ = 0;
};

}  // namespace parlix::session
