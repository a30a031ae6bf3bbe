// What a failure of the service's calls is, as the typed face says it: the platform's code (which
// the host's replies and the platform-shaped adapter speak) as an ErrorCode with words.
// Pure functions: any thread.
#pragma once

#include <string>

#include "session/service/service.h"

namespace parlix::session {

// The code a request's failure `result` means; `words` empty: the code's own words.
Error ErrorFor(HRESULT result, std::string words = {});
// As ErrorFor, for a join that failed with `result`: whatever the host said no with is Refused.
Error JoinErrorFor(HRESULT result, std::string words);

}  // namespace parlix::session
