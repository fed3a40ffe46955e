#pragma once
// The local virtual bus: a private per-user directory in which each emulated
// device is a SOCK_SEQPACKET socket (one datagram = one 64-byte report) plus
// a description file. A device is plugged while its description exists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vbus {

struct Description {
    std::string name;        // file stem, unique on the bus
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    int interfaces = 1;      // HID interfaces the device exposes
    bool hasSocket = true;   // false for a device that speaks no bootloader protocol
};

constexpr const char *kDescriptionSuffix = ".dev";

// The bus directory ($XDG_RUNTIME_DIR/corvane/bus, else /tmp/corvane-<uid>/bus),
// created 0700 where missing. Refused (nullopt, *error says why) when a level
// we own is a link, is owned by another user, or is group or world writable.
std::optional<std::string> directory(std::string *error);
// The same directory, looked up without creating anything: nullopt with an
// empty *error while a level is missing, with *error set when one is refused.
std::optional<std::string> existingDirectory(std::string *error);
// The levels of the bus path, outermost first, whether they exist or not.
std::vector<std::string> directoryLevels();

std::string descriptionPath(const std::string &dir, const std::string &name);
// The device a file of the bus describes ("emu-7.dev" -> "emu-7"), if any.
std::optional<std::string> deviceName(const std::string &fileName);
std::string socketPath(const std::string &dir, const std::string &name);

// Plugged devices, ordered by name. Unreadable descriptions are skipped.
std::vector<Description> list(const std::string &dir);
std::optional<Description> readDescription(const std::string &path);
// Appears atomically (written aside, then renamed into place).
bool writeDescription(const std::string &dir, const Description &d, std::string *error);

// Connects to a device's socket and checks that its owner is this user.
// Returns the descriptor, or -1 with *error set.
int connectDevice(const std::string &dir, const Description &d, std::string *error);
// True when the peer of a connected Unix socket runs as this user.
bool peerIsSameUser(int fd);

}  // namespace vbus
