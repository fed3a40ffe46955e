#pragma once
// The local virtual bus: a private per-user directory in which each emulated
// device is a SOCK_SEQPACKET socket (one datagram = one 64-byte report) plus
// a description file. A device is plugged while its description exists and
// is held: the process serving it keeps a lock on its description for as
// long as it lives, so a dead one is known by the lock, whatever became of
// its pid. One killed without unplugging leaves both files behind, and the
// next device to plug removes them.
//
// The folder is read as untrusted input: it is opened once and checked, and
// only regular files of a bounded size are read from it, never followed,
// never waited on. Anything else is passed over (and named to a caller that
// asks).
#include <cstddef>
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
    bool held = false;      // as read: a live process holds it, the device is plugged
};

// A device answers each connection with one link datagram before any
// report: kReady, or kBusy and the holder's pid when another host has it
// (and then closes the connection).
constexpr const char *kReady = "ready";
constexpr const char *kBusy = "busy ";
constexpr int kGreetingTimeoutMs = 1000;

constexpr const char *kDescriptionSuffix = ".dev";
// A description is a few short lines; a bigger file is no description.
constexpr std::size_t kMaxDescriptionBytes = 4096;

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

// Plugged devices, ordered by name. Descriptions nobody holds, and entries
// that are no description (not a regular file, too big, unreadable,
// garbled) are passed over; *passedOver, if given, gets a line for each
// ("DIR/x.dev: a FIFO, not a file"), and one when the folder itself is
// refused. A look this process has no room for (out of descriptors or
// memory: EMFILE, ENFILE, ENOMEM) passes nothing over: *exhausted, if given,
// names it ("DIR/x.dev: Too many open files"), and the list may then lack
// devices that are plugged.
std::vector<Description> list(const std::string &dir, std::vector<std::string> *passedOver = nullptr,
                              std::string *exhausted = nullptr);
// Removes what devices that ended without unplugging left on the bus: the
// descriptions nobody holds, and their sockets.
void removeStale(const std::string &dir);
// One description, read as list() reads it (held or not); nullopt when it is
// none, with *why (if given) saying why, empty when the file is not there.
std::optional<Description> readDescription(const std::string &path, std::string *why = nullptr);
// Appears atomically (written aside, then renamed into place) and held by
// this process until it ends or writes the same device's description
// again: removing the file is enough to unplug.
bool writeDescription(const std::string &dir, const Description &d, std::string *error);

// Connects to a device's socket, checks that its owner is this user and
// waits (at most kGreetingTimeoutMs) for the device to take the connection.
// Never blocks beyond that. Returns the descriptor, or -1 with *error
// saying why (about the device's socket, which it does not name) and errno
// saying the kind: EBUSY when another host holds the device,
// EACCES when it belongs to another user, ECONNRESET when it closed the
// connection, else connect()'s own.
int connectDevice(const std::string &dir, const Description &d, std::string *error);
// True when the peer of a connected Unix socket runs as this user; *pid
// (if given) gets the peer's process id.
bool peerIsSameUser(int fd, int *pid = nullptr);

}  // namespace vbus
