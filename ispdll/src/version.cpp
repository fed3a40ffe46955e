#include "ispdll.h"

// The header's version is the project's: bumping one without the other fails here.
static_assert(ISPDLL_VERSION_MAJOR == CORVANE_VERSION_MAJOR && ISPDLL_VERSION_MINOR == CORVANE_VERSION_MINOR &&
              ISPDLL_VERSION_PATCH == CORVANE_VERSION_PATCH);

const char *isp_version(void) { return CORVANE_VERSION; }
