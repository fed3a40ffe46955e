/*
 * Formats controllers, firmware and outcomes as text lines or JSON objects. Serials are made whole
 * by wholeSerial() first and then passed to the formatting functions, so those need no session;
 * jsonList() does both steps for each entry. Failures from the different callers come together in
 * addFailure(), which keeps their members alike. Values the library does not know become null in
 * JSON, and in text are left out or put in words.
 */
#include "tools/run/report.h"

#include <cstdio>
#include <cstring>

#include "protocol/mtp_file.h"
#include "tools/run/exit_status.h"

namespace tools {

namespace {

// The version an info names, in the one version type.
isp::mtp::FirmwareVersion versionOf(const isp_firmware_info &f) {
    // The casts are needed because braces do not allow an implicit narrowing to 16 bits.
    return {static_cast<std::uint16_t>(f.major), static_cast<std::uint16_t>(f.minor),
            static_cast<std::uint16_t>(f.patch)};
}

// N is the size of the field, terminator included. In a field of 64 bytes a serial of 62 is
// returned as it is, while one of 63 may have been cut and is asked for again.
template <std::size_t N>
std::string wholeSerial(isp_session *s, const char (&field)[N], const char *where) {
    std::string serial(field, ::strnlen(field, N));
    if (serial.size() < N - 1) return serial;  // not cut
    std::string whole(256, '\0');
    for (;;) {
        // A null session goes to the call that takes none. The result n is used as the serial's
        // full length, even when the buffer was too small for it.
        const int32_t n = s ? isp_session_device_serial(s, where, whole.data(), static_cast<int32_t>(whole.size()))
                            : isp_device_serial(where, whole.data(), static_cast<int32_t>(whole.size()));
        if (n < 0) return serial;  // gone meanwhile: what the list saw
        // Strictly less, to leave room for the terminator; substr() drops the unused rest of the
        // buffer.
        if (static_cast<std::size_t>(n) < whole.size()) return whole.substr(0, static_cast<std::size_t>(n));
        // A length of 300 does not fit the first 256, so the buffer becomes 301 and the loop asks
        // again, as often as the answer outgrows it.
        whole.assign(static_cast<std::size_t>(n) + 1, '\0');
    }
}

}  // namespace

std::string serialOf(isp_session *s, const isp_device_entry &e) { return wholeSerial(s, e.serial, e.where); }
std::string serialOf(isp_session *s, const isp_device_info &i) { return wholeSerial(s, i.serial, i.where); }

Controller controllerOf(isp_session *s, const isp_device_entry &e) { return {e.where, serialOf(s, e)}; }

namespace json = program::json;

std::string name(const Controller &c) { return c.serial.empty() ? c.where : c.serial + " at " + c.where; }

std::string line(const isp_device_entry &e, const std::string &serial) {
    std::string text = std::string(e.where) + ": serial " + (serial.empty() ? "(none)" : serial);
    // Negative means not known, here and for app_valid, and the part is left out; an app_valid of
    // 0 is a real "no".
    if (e.bootloader_version >= 0) text += ", bootloader " + std::to_string(e.bootloader_version);
    if (e.app_valid >= 0) text += std::string(", verified application ") + (e.app_valid ? "yes" : "no");
    text += e.emulated ? ", emulated" : ", USB";
    if (e.problem[0]) text += std::string(", problem: ") + e.problem;
    return text;
}

std::string heldVersionText(const isp_firmware_info &f) {
    // Tested first, because version_known has a meaning only when the controller says anything at
    // all.
    if (!f.says) return "not said (protocol 1)";
    if (!f.version_known) return "none or unknown";
    return isp::mtp::versionText(versionOf(f));
}

std::string firmwareText(const isp_firmware_info &f) {
    if (!f.says) return "board and version not said (protocol 1)";
    return "version " + heldVersionText(f) + ", board " + (f.board == 0 ? "any" : std::to_string(f.board));
}

json::Object jsonFirmware(const isp_firmware_info &f) {
    json::Object o;
    // A null board is how readEvent() recognizes a controller that says neither, so says must
    // decide here. Board 0 stays the number 0, where firmwareText() writes "any".
    o.add("board", f.says ? json::Value(f.board) : json::Value());
    o.add("version", f.says && f.version_known ? json::Value(isp::mtp::versionText(versionOf(f))) : json::Value());
    return o;
}

std::string progressBar(int percent) {
    // percent must lie in 0..100, or one of the two string lengths below turns negative. 42 gives
    // 42 * 30 / 100 = 12 marks and 18 spaces; the whole text is 37 characters, which fits the
    // buffer.
    const int width = 30, filled = percent * width / 100;
    char text[48];
    std::snprintf(text, sizeof text, "[%s%s] %3d%%", std::string(filled, '#').c_str(),
                  std::string(width - filled, ' ').c_str(), percent);
    return text;
}

json::Object jsonEntry(const isp_device_entry &e, const std::string &serial) {
    json::Object o;
    o.addText("where", e.where).addText("serial", serial).add("emulated", e.emulated != 0);
    // Null keeps "not known" apart from a real 0 or false, and the member is present either way.
    o.add("bootloader_version", e.bootloader_version >= 0 ? json::Value(e.bootloader_version) : json::Value());
    o.add("application_verified", e.app_valid >= 0 ? json::Value(e.app_valid != 0) : json::Value());
    o.add("problem", e.problem[0] ? json::Value(e.problem) : json::Value());
    return o;
}

json::Object jsonInfo(const isp_device_info &i, const std::string &serial) {
    json::Object o;
    o.addText("where", i.where).addText("serial", serial);
    return o.add("emulated", i.emulated != 0)
        .add("protocol_version", i.protocol_version)
        .add("bootloader_version", i.bootloader_version)
        .add("page_size", i.page_size)
        .add("application_pages", i.app_pages)
        .add("flash_size", i.flash_size)
        .add("application_verified", i.app_valid != 0);
}

json::Array jsonList(isp_session *s, const std::vector<isp_device_entry> &entries) {
    json::Array items;
    // An entry whose serial fills its field costs a further call to the library here.
    for (const auto &e : entries) items.emplace_back(jsonEntry(e, serialOf(s, e)));
    return items;
}

void addOutcome(json::Object &o, const Outcome &outcome, int status) {
    // The caller's status is written as given, even on success; the overload without one takes
    // exitStatus().
    o.add("status", status);
    if (outcome.ok()) o.addNull("stage").addNull("reason").addNull("error");
    else addFailure(o, outcome.stageName(), outcome.kind, outcome.error);
}

void addOutcome(json::Object &o, const Outcome &outcome) { addOutcome(o, outcome, exitStatus(outcome)); }

void addFailure(json::Object &o, const char *step, int kind, const std::string &error) {
    // The kind becomes a word here; eventLine() adds the number itself as "reason_code".
    o.add("stage", step).add("reason", isp_error_name(kind)).add("error", error);
}

json::Object jsonFailure(const Outcome &o, const json::Object &context) {
    return jsonFailure(exitStatus(o), o.stageName(), o.kind, o.error, context);
}

json::Object jsonFailure(int status, const char *step, int kind, const std::string &error,
                         const json::Object &context) {
    json::Object doc;
    // The context goes between "ok" and "status", so a caller's own members come before those of
    // the outcome.
    doc.add("ok", false).append(context).add("status", status);
    addFailure(doc, step, kind, error);
    return doc;
}

}  // namespace tools
