#include "protocol/sodium_start.h"

#include <sodium.h>

namespace isp {

void startSodium() {
    // Thread-safe once (a function-local static); sodium_init() itself may
    // be called again, but one place says when.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace isp
