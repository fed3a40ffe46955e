// Preloaded into the program under test: notes each DisConnectBootloader
// call in $CORVANE_PROBE_LOG, then makes the real call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) std::int32_t DisConnectBootloader(void) {
    if (const char *log = std::getenv("CORVANE_PROBE_LOG")) {
        if (std::FILE *f = std::fopen(log, "a")) {
            std::fputs("DisConnectBootloader\n", f);
            std::fclose(f);
        }
    }
    using Call = std::int32_t (*)();
    auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "DisConnectBootloader"));
    return real ? real() : -1;
}
