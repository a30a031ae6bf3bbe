// The host's remedies against a participant, beyond the session operations the programs use: only
// the service object that hosts a session offers them (parlix-cli's kick and ban). Same thread
// rule as the object's other calls.
#pragma once

#include "core/direct_play.h"

namespace parlix::session {

class HostModeration {
  public:
    // Ends the session of the participant whose player this is; the others see its player leave
    // its channel and go. It may join again. DPERR_INVALIDPLAYER for a player unknown or not
    // remote, DPERR_ACCESSDENIED for the host's own, DPERR_NOCONNECTION when not hosting.
    virtual HRESULT KickPlayer(DPID idPlayer) = 0;
    // As KickPlayer, for every connection of the player's source address (an IPv6 /64 as one),
    // and the source may not connect again for the rest of the session.
    virtual HRESULT BanPlayer(DPID idPlayer) = 0;
    // As BanPlayer, for the whole IPv6 /48 that holds the player's source (a site rotating
    // through its /64s); DPERR_INVALIDPARAMS for a player on IPv4, who is then left alone.
    virtual HRESULT BanPlayerSlash48(DPID idPlayer) = 0;

  protected:
    ~HostModeration() = default;
};

// The moderation face of a service object made by CoCreateInstance; null for any other object.
HostModeration* QueryHostModeration(IDirectPlay4A* service);

}  // namespace parlix::session
