#pragma once
// Whether a controller is one this host serves, and whether the loaded file
// may go onto it: the checks a connect and a flash make before anything is
// erased, as free functions, so that the library and the browser flasher
// (web/module/) make them alike.
#include <optional>

#include "ispdll/src/image_region.h"
#include "ispdll/src/last_error.h"
#include "protocol/protocol.h"

namespace isp {

// ISP_ERR_UNSUPPORTED for a protocol this host does not speak or a flash
// of another geometry; nothing when the host serves it.
std::optional<Failure> unsupportedController(const proto::DeviceInfo &info);

// Refuses a file for another board (ISP_ERR_WRONG_BOARD) or older than the
// application the controller holds (ISP_ERR_OLDER_FIRMWARE, unless
// allowOlder). A protocol 1 controller says neither, and an empty region
// has nothing to check: both fit. With `touching`, the reason adds that
// nothing was erased or written (the call would have changed the flash).
std::optional<Failure> firmwareMisfit(const proto::DeviceInfo &info, const ImageRegion &region, bool allowOlder,
                                      bool touching);

}  // namespace isp
