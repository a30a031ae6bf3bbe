/*
 * Turns a platform result into the typed Error. The code is chosen from the result first, then the
 * words from the code, and only if the caller brought none. The result itself goes into the Error
 * unchanged, so the adapter can still return it. A failed join takes the same path and then has
 * only its code replaced.
 */
#include "session/service/service_errors.h"

namespace parlix::session {
namespace {

// Several results fold into one code, so the exact cause survives only in Error::result. A result
// without a case here becomes Failed.
ErrorCode CodeFor(HRESULT result) {
    switch (result) {
        case DPERR_INVALIDPARAMS:
        case DPERR_INVALIDFLAGS:
        case DPERR_SENDTOOBIG:
            return ErrorCode::InvalidArgument;
        case DPERR_NOCONNECTION:
            return ErrorCode::NotConnected;
        case DPERR_SESSIONLOST:
        case DPERR_CONNECTIONLOST:
            return ErrorCode::SessionLost;
        case DPERR_NOSESSIONS:
            return ErrorCode::NoSession;
        case DPERR_CANTCREATEPLAYER:
        case DPERR_CANTCREATEGROUP:
            return ErrorCode::Refused;
        case DPERR_ACCESSDENIED:
            return ErrorCode::AccessDenied;
        case DPERR_INVALIDPLAYER:
            return ErrorCode::InvalidPlayer;
        case DPERR_INVALIDGROUP:
            return ErrorCode::InvalidGroup;
        case DPERR_TIMEOUT:
            return ErrorCode::TimedOut;
        default:
            return ErrorCode::Failed;
    }
}

std::string WordsFor(HRESULT result, ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidArgument:
            // The code alone no longer tells an overlong text from another bad argument, so the
            // result is looked at again.
            return result == DPERR_SENDTOOBIG ? "the line is too long" : "an argument is not valid";
        case ErrorCode::NotConnected:
            return "no session is open";
        case ErrorCode::SessionLost:
            return "the session is lost";
        case ErrorCode::NoSession:
            return "no such session";
        case ErrorCode::Refused:
            return "the host refused it";
        case ErrorCode::AccessDenied:
            return "not allowed to this participant";
        case ErrorCode::InvalidPlayer:
            return "no such player";
        case ErrorCode::InvalidGroup:
            return "no such channel";
        case ErrorCode::Busy:
            return "the outgoing queue is full";
        case ErrorCode::TimedOut:
            return "no answer in time";
        case ErrorCode::Failed:
            break;
    }
    // Reached through Failed, which also covers results that have no case of their own.
    return result == DPERR_ALREADYINITIALIZED ? "this object has taken part in a session already"
                                              : "the service could not do it";
}

}  // namespace

Error ErrorFor(HRESULT result, std::string words) {
    ErrorCode code = CodeFor(result);
    if (words.empty()) {
        words = WordsFor(result, code);
    }
    return {code, std::move(words), result};
}

// The words are settled before the code changes. For example, DPERR_ACCESSDENIED first gives
// AccessDenied and leaves as Refused, with its words and result kept, while DPERR_TIMEOUT stays
// TimedOut.
Error JoinErrorFor(HRESULT result, std::string words) {
    Error e = ErrorFor(result, std::move(words));
    if (result == DPERR_NOCONNECTION) {
        e.code = ErrorCode::Failed;  // the host could not be reached: nobody said no
    } else if (e.code != ErrorCode::TimedOut) {
        e.code = ErrorCode::Refused;
    }
    return e;
}

}  // namespace parlix::session
