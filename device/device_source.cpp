/*
 * Builds the paths that ParseDevicePath can split again: bus, ids, serial or instance, and class,
 * joined by three '#'. An empty serial still leaves four pieces, so the ids stay readable.
 */
#include "device/device_source.h"

#include <cstdio>

namespace corvane {
namespace {

// '#' separates the pieces of a path, so it may not stand inside one.
std::string pieceText(std::string text) {
    for (char &c : text)
        if (c == '#') c = '_';
    return text;
}

}  // namespace

std::string UsbDevicePath(std::uint16_t vendorId, std::uint16_t productId, const std::string &serial) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendorId, productId);
    return std::string("\\\\?\\usb#") + ids + "#" + pieceText(serial) + "#" + kUsbDeviceClass;
}

std::string HidInterfacePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                             const std::string &instance) {
    char ids[40];
    // The mask keeps the interface number to two hex digits: 0 gives mi_00, 258 gives mi_02.
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", vendorId, productId, interfaceNumber & 0xFF);
    return std::string("\\\\?\\hid#") + ids + "#" + pieceText(instance) + "#" + kHidInterfaceClass;
}

}  // namespace corvane
