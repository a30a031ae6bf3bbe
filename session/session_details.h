// What a service object can say about its search and its join beyond the session operations'
// results (parlix-cli shows it): where a found session was reached, and why a join failed, in
// words. Same thread rule as the object's other calls.
#pragma once

#include <string>

#include "core/direct_play.h"

namespace parlix::session {

class SessionDetails {
  public:
    // The address and port the last search reached the session `instance` at
    // ("10.0.0.5:29170", "[fe80::1%eth0]:29170"), or empty when it found no such session.
    virtual std::string FoundAt(const GUID& instance) = 0;
    // What made the last join (Open with DPOPEN_JOIN) fail, or empty after one that succeeded.
    virtual std::string JoinFailure() = 0;
    // The certificate fingerprint (64 hex digits) of the session `instance`: the one this object
    // hosts, or one its last search found (as its answer gave it); empty for any other.
    virtual std::string CertificateFingerprint(const GUID& instance) = 0;

  protected:
    ~SessionDetails() = default;
};

// The details face of a service object made by CoCreateInstance; null for any other object.
SessionDetails* QuerySessionDetails(IDirectPlay4A* service);

}  // namespace parlix::session
