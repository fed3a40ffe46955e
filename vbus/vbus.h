#pragma once
// The local virtual bus: a private per-user directory in which each emulated
// device is a SOCK_SEQPACKET socket (one datagram = one 64-byte report) plus
// a description file. A device is plugged while its description exists and
// the process named in it lives: one killed without unplugging leaves both
// files behind, and the next device to plug removes them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vbus {

struct Description {
    std::string name;  // file stem, unique on the bus
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    int interfaces = 1;     // HID interfaces the device exposes
    bool hasSocket = true;  // false for a device that speaks no bootloader protocol
    int pid = 0;            // the process serving it; 0 when not known
};

// A device answers each connection with one link datagram before any
// report: kReady, or kBusy and the holder's pid when another host has it
// (and then closes the connection).
constexpr const char *kReady = "ready";
constexpr const char *kBusy = "busy ";
constexpr int kGreetingTimeoutMs = 1000;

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

// Plugged devices, ordered by name. Unreadable descriptions, and those
// whose process has died, are skipped.
std::vector<Description> list(const std::string &dir);
// False when the process serving the device is known to have ended.
bool alive(const Description &d);
// Removes what devices whose process died left on the bus.
void removeStale(const std::string &dir);
std::optional<Description> readDescription(const std::string &path);
// Appears atomically (written aside, then renamed into place).
bool writeDescription(const std::string &dir, const Description &d, std::string *error);

// Connects to a device's socket, checks that its owner is this user and
// waits (at most kGreetingTimeoutMs) for the device to take the connection.
// Never blocks beyond that. Returns the descriptor, or -1 with *error set
// and errno saying the kind: EBUSY when another host holds the device,
// EACCES when it belongs to another user, ECONNRESET when it closed the
// connection, else connect()'s own.
int connectDevice(const std::string &dir, const Description &d, std::string *error);
// True when the peer of a connected Unix socket runs as this user; *pid
// (if given) gets the peer's process id.
bool peerIsSameUser(int fd, int *pid = nullptr);

}  // namespace vbus
