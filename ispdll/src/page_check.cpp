/*
 * Takes everything a verify needs out of the image first and runs it on a client later, with
 * bySha256 choosing both the checksum computed and the request sent.
 */
#include "ispdll/src/page_check.h"

namespace isp {

PageCheck pageCheck(const ImageRegion &region, std::int32_t first, std::int32_t count, std::uint8_t protocolVersion) {
    PageCheck c;
    c.first = static_cast<std::uint16_t>(first);
    c.count = static_cast<std::uint16_t>(count);
    c.bySha256 = protocolVersion >= 2;
    // Only the chosen checksum is computed; the other keeps its zero default.
    if (c.bySha256) c.sha256 = region.shaOfPages(first, count);
    else c.crc = region.crcOfPages(first, count);
    c.version = region.version();
    return c;
}

bool runPageCheck(Client &client, const PageCheck &check, const Client::Progress &progress) {
    if (check.bySha256) return client.verifySha(check.first, check.count, check.sha256, check.version, progress);
    return client.verify(check.first, check.count, check.crc, progress);
}

}  // namespace isp
