#include "tools/report.h"

#include <cstdio>
#include <cstring>

#include "program/json.h"

namespace tools {

namespace {

template <std::size_t N>
std::string wholeSerial(const char (&field)[N], const char *where) {
    std::string serial(field, ::strnlen(field, N));
    if (serial.size() < N - 1) return serial;  // not cut
    std::string whole(256, '\0');
    for (;;) {
        const int32_t n = isp_device_serial(where, whole.data(), static_cast<int32_t>(whole.size()));
        if (n < 0) return serial;  // gone meanwhile: what the list saw
        if (static_cast<std::size_t>(n) < whole.size()) return whole.substr(0, static_cast<std::size_t>(n));
        whole.assign(static_cast<std::size_t>(n) + 1, '\0');
    }
}

}  // namespace

std::string serialOf(const isp_device_entry &e) { return wholeSerial(e.serial, e.where); }
std::string serialOf(const isp_device_info &i) { return wholeSerial(i.serial, i.where); }

std::string name(const isp_device_entry &e) {
    const std::string serial = serialOf(e);
    return serial.empty() ? std::string(e.where) : serial + " at " + e.where;
}

std::string line(const isp_device_entry &e) {
    const std::string serial = serialOf(e);
    std::string text = std::string(e.where) + ": serial " + (serial.empty() ? "(none)" : serial);
    if (e.bootloader_version >= 0) text += ", bootloader " + std::to_string(e.bootloader_version);
    if (e.app_valid >= 0) text += std::string(", verified application ") + (e.app_valid ? "yes" : "no");
    text += e.emulated ? ", emulated" : ", USB";
    if (e.problem[0]) text += std::string(", problem: ") + e.problem;
    return text;
}

std::string progressBar(int percent) {
    // Integer division rounds down: 42 percent gives 1260 / 100 = 12 marks and 18 blanks. percent
    // must stay within 0 to 100, since a negative count would make the string constructor throw.
    const int width = 30, filled = percent * width / 100;
    char text[48];
    std::snprintf(text, sizeof text, "[%s%s] %3d%%", std::string(filled, '#').c_str(),
                  std::string(width - filled, ' ').c_str(), percent);
    return text;
}

std::string jsonEntry(const isp_device_entry &e) {
    program::json::Object o;
    o.add("where", e.where).add("serial", serialOf(e)).add("emulated", e.emulated != 0);
    if (e.bootloader_version >= 0) o.add("bootloader_version", e.bootloader_version);
    else o.addNull("bootloader_version");
    if (e.app_valid >= 0) o.add("application_verified", e.app_valid != 0);
    else o.addNull("application_verified");
    if (e.problem[0]) o.add("problem", e.problem);
    else o.addNull("problem");
    return o.str();
}

std::string jsonInfo(const isp_device_info &i) {
    return program::json::Object()
        .add("where", i.where)
        .add("serial", serialOf(i))
        .add("emulated", i.emulated != 0)
        .add("protocol_version", i.protocol_version)
        .add("bootloader_version", i.bootloader_version)
        .add("page_size", i.page_size)
        .add("application_pages", i.app_pages)
        .add("flash_size", i.flash_size)
        .add("application_verified", i.app_valid != 0)
        .str();
}

std::string jsonList(const std::vector<isp_device_entry> &entries) {
    std::vector<std::string> items;
    for (const auto &e : entries) items.push_back(jsonEntry(e));
    return program::json::array(items);
}

std::string jsonFailure(const Outcome &o, const std::string &moreFields) {
    std::string head = "{\"ok\":false,";
    if (!moreFields.empty()) head += moreFields + ",";
    program::json::Object tail;
    tail.add("status", o.status).add("stage", o.stage).add("reason", o.reason).add("error", o.error);
    return head + tail.str().substr(1);
}

}  // namespace tools
