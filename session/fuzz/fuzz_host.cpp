// libFuzzer target: the host's authority fed a sequence of frames from several participants
// (participant 0 is the host's own, the others remote ones that may join, leave and rejoin).
// After every step: ids are unique and never 0, every member is a player, every player has one
// owner, the group limit and the player limit hold, and no remote participant ever created or
// destroyed a group or had a change made to another's player; the host's mark is on the host's own
// players alone. A Resume frame from a remote participant hands its place to one that is not in
// the session (as a participant that came back on a new connection): nobody hears of it, and the
// same checks hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "session/host/host_authority.h"
#include "session/wire/wire.h"

using namespace parlix;
using namespace parlix::session;

namespace {

class FakeParticipant : public Participant {
  public:
    void Deliver(const wire::Frame& frame, const wire::SharedBytes& encoded) override {
        if (!encoded || encoded->size() < wire::kFrameHeaderSize + 1) {
            std::abort();
        }
        auto back = wire::DecodeFrame(
            {encoded->data() + wire::kFrameHeaderSize, encoded->size() - wire::kFrameHeaderSize});
        if (!back || back->index() != frame.index()) {
            std::abort();
        }
        ++delivered;
    }
    std::size_t delivered = 0;
    bool joined = false;
};

void Check(const HostAuthority& host, const std::vector<FakeParticipant>& parts, DWORD maxPlayers) {
    const NameTable& t = host.Table();
    std::set<DPID> ids;
    for (auto& p : t.Players()) {
        if (p.id == 0 || !ids.insert(p.id).second) {
            std::abort();
        }
    }
    for (auto& g : t.Groups()) {
        if (g.id == 0 || !ids.insert(g.id).second) {
            std::abort();
        }
        std::set<DPID> members;
        for (DPID m : g.members) {
            if (!t.FindPlayer(m) || !members.insert(m).second) {
                std::abort();
            }
        }
    }
    if (t.Groups().size() > kMaxGroups || t.Players().size() > maxPlayers) {
        std::abort();
    }
    std::map<DPID, int> owners;
    for (auto& p : parts) {
        for (DPID id : p.players) {
            ++owners[id];
        }
    }
    if (owners.size() != t.Players().size()) {
        std::abort();
    }
    for (auto& [id, n] : owners) {
        if (n != 1 || !t.FindPlayer(id)) {
            std::abort();
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (DPID id : parts[i].players) {
            const bool marked = (t.FindPlayer(id)->flags & DPPLAYER_SERVERPLAYER) != 0;
            if (marked != parts[i].isHostOwn) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr DWORD kMaxPlayers = 6;
    HostAuthority host({{}, {}, kMaxPlayers, "fuzz"});
    std::vector<FakeParticipant> parts(4);
    parts[0].isHostOwn = true;
    parts[0].joined = host.Admit(parts[0]) == HostAuthority::Admission::Admitted;
    std::set<DPID> everGiven;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t who = data[pos] % parts.size();
        std::size_t length = data[pos + 1];
        pos += 2;
        length = std::min(length, size - pos);
        std::span<const std::uint8_t> body(data + pos, length);
        pos += length;
        FakeParticipant& p = parts[who];
        if (length == 0) {  // an empty entry toggles the participant's presence
            if (who == 0) {
                continue;
            }
            if (p.joined) {
                host.Leave(p);
                p.joined = false;
            } else {
                p.joined = host.Admit(p) == HostAuthority::Admission::Admitted;
                if (p.joined) {
                    host.SendSnapshot(p);
                }
            }
            Check(host, parts, kMaxPlayers);
            continue;
        }
        if (!p.joined) {
            continue;
        }
        auto frame = wire::DecodeFrame(body);
        if (!frame) {
            continue;
        }
        if (std::get_if<wire::Resume>(&*frame)) {
            if (p.isHostOwn) {
                continue;
            }
            auto spare = std::find_if(parts.begin() + 1, parts.end(),
                                      [](const FakeParticipant& q) { return !q.joined; });
            if (spare == parts.end()) {
                continue;
            }
            std::vector<std::size_t> heard;
            for (const auto& q : parts) {
                heard.push_back(q.delivered);
            }
            const auto players = p.players;
            const auto table = host.Table();
            host.Replace(p, *spare);
            p.joined = false;
            spare->joined = true;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (parts[i].delivered != heard[i]) {
                    std::abort();  // a resume is announced to nobody
                }
            }
            if (spare->players != players || !p.players.empty() || !(host.Table() == table)) {
                std::abort();
            }
            Check(host, parts, kMaxPlayers);
            continue;
        }
        auto groupsBefore = host.Table().Groups().size();
        auto before = host.Table();
        if (auto* r = std::get_if<wire::Request>(&*frame)) {
            wire::Reply reply = host.Handle(p, *r);
            if (reply.requestId != r->requestId) {
                std::abort();
            }
            if (SUCCEEDED(reply.result) && reply.id != 0 && !everGiven.insert(reply.id).second) {
                std::abort();  // an id given twice
            }
            if (FAILED(reply.result) && !(host.Table() == before)) {
                std::abort();  // a refused request changed something
            }
            if (!p.isHostOwn && host.Table().Groups().size() != groupsBefore) {
                std::abort();  // only the host's own participant creates or destroys groups
            }
            if (!p.isHostOwn && SUCCEEDED(reply.result) &&
                (r->op == wire::RequestOp::SetPlayerName ||
                 r->op == wire::RequestOp::AddPlayerToGroup ||
                 r->op == wire::RequestOp::DeletePlayerFromGroup) &&
                std::find(p.players.begin(), p.players.end(), r->player) == p.players.end()) {
                std::abort();  // acted on another's player
            }
        } else if (auto* c = std::get_if<wire::ChatSend>(&*frame)) {
            host.HandleChat(p, *c);
            if (!(host.Table() == before)) {
                std::abort();
            }
        }
        Check(host, parts, kMaxPlayers);
    }
    return 0;
}
