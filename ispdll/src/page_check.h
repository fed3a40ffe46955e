#pragma once
// How pages of the application region are verified against the loaded
// image: by SHA-256 on a protocol 2 controller (which then keeps the
// image's version when the range is the whole region), by CRC-32 on one of
// protocol 1. The library and the browser flasher (web/module/) verify
// alike through these two.
#include <cstdint>

#include "ispdll/src/image_region.h"
#include "ispdll/src/client.h"

namespace isp {

// What to ask the controller, taken from the region when the verify is
// asked for, so that a load meanwhile changes nothing of it.
struct PageCheck {
    std::uint16_t first = 0, count = 0;
    bool bySha256 = false;
    std::uint32_t crc = 0;
    Sha256 sha256{};
    proto::HeldVersion version;
};

// The pages must lie inside the region (ImageRegion::pagesInside).
PageCheck pageCheck(const ImageRegion &region, std::int32_t first, std::int32_t count, std::uint8_t protocolVersion);

bool runPageCheck(Client &client, const PageCheck &check, const Client::Progress &progress);

}  // namespace isp
