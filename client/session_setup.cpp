// The client's session set-up: search for the application's session, join the first one found,
// take part as "Newbie" in the session's first channel.
#include <cstring>

#include "client/client_program.h"
#include "core/application_identity.h"
#include "core/chat_model.h"
#include "core/core_state.h"
#include "core/session_events.h"
#include "core/session_setup.h"
#include "core/startup.h"

namespace client {

namespace {

// The description the client searches with and then joins.
DPSESSIONDESC2 sessionDesc{};

// The search callback: takes the first session reported and ends the search.
BOOL TakeSessionInstance(const DPSESSIONDESC2* lpThisSD, DWORD* /*lpdwTimeOut*/, DWORD /*dwFlags*/,
                         void* /*lpContext*/) {
    if (lpThisSD != nullptr) {
        sessionDesc.guidInstance = lpThisSD->guidInstance;
    }
    return FALSE;
}

}  // namespace

bool InitDirectPlay() {
    if (!SelectTcpIpConnection()) {
        return false;
    }

    std::memset(&sessionDesc, 0, sizeof sessionDesc);
    sessionDesc.dwSize = kDpSessionDescSize;
    sessionDesc.guidApplication = parlix::kApplicationGuid;
    directPlay->EnumSessions(&sessionDesc, kSearchTimeout, TakeSessionInstance, nullptr,
                             DPENUMSESSIONS_AVAILABLE);
    if (FAILED(directPlay->Open(&sessionDesc, DPOPEN_JOIN))) {
        FailSessionSetUp("Could not connect to server!");
        return false;
    }

    if (FAILED(CreateLocalPlayer(parlix::kClientPlayerName))) {
        FailSessionSetUp("Could not create player!");
        return false;
    }
    EnterFirstChannel();
    return true;
}

}  // namespace client
