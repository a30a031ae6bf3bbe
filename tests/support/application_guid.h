// The tests' short name for the application every session of this program is made under, as a
// participant written by hand puts it in its Hello and its search: the one in
// core/application_identity.h, never a copy of its own.
#pragma once

#include "core/application_identity.h"

namespace parlix::test {

inline constexpr const GUID& kApp = kApplicationGuid;

}  // namespace parlix::test
