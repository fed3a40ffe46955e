/*
 * Turns a failure, kept as a kind, a call and a reason, into words. The sentence puts the call's
 * name, in whichever set of names is asked for, before the reason, while the kind maps to one
 * fixed word that does not depend on those names. Neither step changes any state, so both can work
 * on the copy that LastError::get() hands out after releasing its lock.
 */
#include "ispdll/src/last_error.h"

namespace isp {

std::string Failure::sentence(Names names) const {
    if (call == Call::None) return text;
    return std::string(callName(call, names)) + ": " + text;
}

// Scripts compare these words: they never change.
const char *errorName(std::int32_t code) {
    switch (code) {
    case ISP_ERR_NONE: return "none";
    case ISP_ERR_NOT_CONNECTED: return "not-connected";
    case ISP_ERR_NO_DEVICE: return "no-device";
    case ISP_ERR_ACCESS: return "access";
    case ISP_ERR_IN_USE: return "in-use";
    case ISP_ERR_GONE: return "gone";
    case ISP_ERR_TIMEOUT: return "timeout";
    case ISP_ERR_GARBLED: return "garbled";
    case ISP_ERR_REFUSED: return "refused";
    case ISP_ERR_VERIFY_MISMATCH: return "verify-mismatch";
    case ISP_ERR_UNSUPPORTED: return "unsupported";
    case ISP_ERR_BAD_FILE: return "bad-file";
    case ISP_ERR_NO_IMAGE: return "no-image";
    case ISP_ERR_NOT_PREPARED: return "not-prepared";
    case ISP_ERR_BAD_ARGUMENT: return "bad-argument";
    case ISP_ERR_BUSY: return "busy";
    case ISP_ERR_CANCELLED: return "cancelled";
    case ISP_ERR_SYSTEM: return "system";
    case ISP_ERR_UNTRUSTED: return "untrusted";
    case ISP_ERR_BAD_SIGNATURE: return "bad-signature";
    case ISP_ERR_WRONG_BOARD: return "wrong-board";
    case ISP_ERR_OLDER_FIRMWARE: return "older-firmware";
    case ISP_ERR_WRONG_SERIAL: return "wrong-serial";
    case ISP_ERR_NOT_VERIFIED: return "not-verified";
    }
    // A value outside the list still gives a printable string, not null.
    return "unknown";
}

}  // namespace isp
