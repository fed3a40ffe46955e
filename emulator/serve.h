#pragma once
// The emulated controller at work: the bootloader model, paced by the
// device's timing, with the faults of the command line, over one link.
#include "emulator/flash_memory.h"
#include "emulator/link.h"
#include "emulator/options.h"

namespace emu {

enum class Served {
    Stopped,  // SIGINT or SIGTERM
    Gone,     // a fault took the controller away (vanish, a power cut)
    Started,  // its user program was started
    Failed,   // the link broke (the error is on stderr)
};

// Serves hosts over a plugged link until one of the ends above.
// --app-version: makes the flash's record say that its application region,
// as it is, is the verified application of that version. False, said on
// stderr, when it could not.
bool keepApplication(FlashMemory &flash, const Options &options);

Served serve(Link &link, FlashMemory &flash, const Options &options);

}  // namespace emu
