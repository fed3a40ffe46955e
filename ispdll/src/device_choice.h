#pragma once
// Choosing a controller: a handshake with it, the geometry this library
// serves, and how an attached controller is described to a caller.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ispdll.h"
#include "ispdll/src/links.h"
#include "ispdll/src/client.h"

namespace isp {

// A handshaken client of a controller of the geometry this library
// serves; otherwise nullptr, with the reason added to *notes. With serial,
// the controller that answers the open must have that serial: one with
// another is let go before anything is sent to it (ISP_ERR_WRONG_SERIAL).
std::unique_ptr<Client> openChecked(Links &links, const Attached &controller, const std::string *serial, proto::DeviceInfo &info,
                                     Notes *notes);

// A list entry naming the controller, its versions unknown (-1).
isp_device_entry blankEntry(const Attached &controller);
// A list entry for a controller not connected here, by a handshake of its own.
isp_device_entry describeAttached(Links &links, const Attached &controller);

// The notes of a connect that found nothing, as one line.
std::string describeNotes(const Notes &notes);

// The whole serial of the controller attached at where; nullopt when none
// is, or when the look failed (said in *notes).
std::optional<std::string> serialAt(Links &links, const std::string &where, Notes *notes);

// Copies text into a fixed field of the C API, cut to fit and terminated.
void copyText(char *out, std::size_t size, const std::string &text);

}  // namespace isp
