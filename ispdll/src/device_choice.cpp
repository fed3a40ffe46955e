/*
 * Opens controllers through Links and either hands back a handshaken Client or reduces the result
 * to a fixed-size list entry. openChecked goes through open, serial check, handshake and geometry
 * check in that order, and a failure at one ends it with nullptr. describeAttached opens and
 * handshakes too, but puts a failure into the entry's problem text.
 */
#include "ispdll/src/device_choice.h"

#include <cstring>

#include "ispdll/src/controller_fit.h"

namespace isp {

std::unique_ptr<Client> openChecked(Links &links, const Attached &controller, const std::string *serial,
                                     proto::DeviceInfo &info, Notes *notes) {
    auto transport = links.open(controller, notes);
    if (!transport) return nullptr;
    // A link that cannot tell a serial (a browser's) cannot confirm one either.
    if (serial && transport->serial().empty() && !serial->empty()) {
        notes->add(ISP_ERR_WRONG_SERIAL, controller.where,
                   "the link cannot tell its controller's serial, so \"" + *serial +
                       "\" as chosen cannot be confirmed: nothing was sent to it");
        return nullptr;
    }
    // Compared before a Client exists, because the handshake is the first thing sent. A null
    // serial accepts whichever controller answers.
    if (serial && transport->serial() != *serial) {
        notes->add(ISP_ERR_WRONG_SERIAL, controller.where,
                   "another controller answers there, serial \"" + transport->serial() + "\", not \"" + *serial +
                       "\" as chosen: nothing was sent to it");
        return nullptr;
    }
    // From here the client owns the transport, so an early return below destroys both.
    auto client = std::make_unique<Client>(std::move(transport));
    if (!client->handshake(info)) {
        notes->add(client->errorCode(), controller.where, client->error());
        return nullptr;
    }
    if (const auto unsupported = unsupportedController(info)) {
        notes->add(unsupported->code, controller.where, unsupported->text);
        return nullptr;
    }
    return client;
}

isp_device_entry blankEntry(const Attached &controller) {
    isp_device_entry e{};
    copyText(e.where, sizeof e.where, controller.where);
    copyText(e.serial, sizeof e.serial, controller.serial);
    e.emulated = controller.emulated;
    // 0 would read as an answer from the controller, so -1 marks what no handshake has filled in.
    e.bootloader_version = -1;
    e.app_valid = -1;
    return e;
}

// The geometry is not checked here, so a controller that openChecked refuses can still be listed
// with its versions.
isp_device_entry describeAttached(Links &links, const Attached &controller) {
    isp_device_entry e = blankEntry(controller);
    Notes opening;
    auto transport = links.open(controller, &opening);
    // The reasons without the where they are about, which the entry holds.
    std::string problem = opening.about(controller.where);
    proto::DeviceInfo info;
    if (transport) {
        Client client(std::move(transport));
        if (client.handshake(info)) {
            e.bootloader_version = info.bootloaderVersion;
            e.app_valid = info.appValid;
            client.abort();  // let go of it as a connect would
        } else {
            problem = client.error();
        }
    }
    copyText(e.problem, sizeof e.problem, problem);
    return e;
}

std::string describeNotes(const Notes &notes) { return notes.empty() ? "no controller attached" : notes.text(); }

std::optional<std::string> serialAt(Links &links, const std::string &where, Notes *notes) {
    for (const auto &c : links.attached(notes, nullptr))
        if (c.where == where) return c.serial;
    return std::nullopt;
}

// Needs a size of at least 1, as size - 1 is unsigned and would wrap at 0. strncpy writes no
// terminator when the text fills the count, hence the explicit one: with size 4, "hidraw" becomes
// "hid".
void copyText(char *out, std::size_t size, const std::string &text) {
    std::strncpy(out, text.c_str(), size - 1);
    out[size - 1] = '\0';
}

}  // namespace isp
