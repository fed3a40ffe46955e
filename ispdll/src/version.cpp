#include "ispdll.h"

const char *isp_version(void) { return CORVANE_VERSION; }
