/*
 * Two tests over a controller's DeviceInfo that change no state: an empty optional means go on,
 * and a Failure carries the code and text for the caller.
 */
#include "ispdll/src/controller_fit.h"

#include <string>

#include "protocol/device.h"

namespace isp {

std::optional<Failure> unsupportedController(const proto::DeviceInfo &info) {
    // Both protocol bounds are inclusive, while page size and page count must match exactly, since
    // page ranges on the host are computed from those constants.
    if (info.protocolVersion < proto::kOldestProtocol || info.protocolVersion > proto::kProtocolVersion ||
        info.pageSize != device::kPageSize || info.appPages != device::kAppPages)
        return Failure{ISP_ERR_UNSUPPORTED, "unsupported device geometry"};
    return std::nullopt;
}

std::optional<Failure> firmwareMisfit(const proto::DeviceInfo &info, const ImageRegion &region, bool allowOlder,
                                      bool touching) {
    if (region.empty() || info.protocolVersion < 2) return std::nullopt;
    const std::string untouched = touching ? ": nothing was erased or written" : "";
    // Board 0 in the file fits every controller; a file for board 3 passes only where info.board
    // is 3.
    if (region.board() != 0 && region.board() != info.board)
        return Failure{ISP_ERR_WRONG_BOARD, "the file is for board " + std::to_string(region.board()) +
                                                ", this controller is board " + std::to_string(info.board) +
                                                untouched};
    const auto &file = region.version();
    // Both versions must be known to be compared, and an equal one passes, so the same firmware
    // can be written again.
    if (!allowOlder && file.known && info.held.known && file.number() < info.held.number())
        return Failure{ISP_ERR_OLDER_FIRMWARE, "the file's version " + versionText(file.number()) +
                                                   " is older than the " + versionText(info.held.number()) +
                                                   " this controller holds" + untouched +
                                                   " (older firmware is refused unless allowed)"};
    return std::nullopt;
}

}  // namespace isp
