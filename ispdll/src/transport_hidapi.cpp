// Real controllers through hidapi's hidraw backend.
#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>

#include "mtp_file.h"
#include "transport.h"

namespace isp {
namespace {

std::string narrow(const wchar_t *text) {
    if (!text) return "unknown error";
    std::string out;
    for (; *text; ++text) out += (*text < 0x80) ? static_cast<char>(*text) : '?';
    return out;
}

class HidTransport final : public Transport {
public:
    HidTransport(hid_device *device, std::string path) : device_(device), path_(std::move(path)) {}
    ~HidTransport() override { hid_close(device_); }

    Io send(const proto::Report &report, int /*timeoutMs*/) override {
        // Report id 0 first: the bootloader's reports are unnumbered. The
        // kernel bounds an interrupt OUT transfer with its own timeout.
        unsigned char buffer[proto::kReportSize + 1] = {0};
        std::copy(report.begin(), report.end(), buffer + 1);
        return hid_write(device_, buffer, sizeof buffer) < 0 ? Io::Gone : Io::Ok;
    }

    Io receive(proto::Report &report, int timeoutMs) override {
        report.fill(0);
        int n = hid_read_timeout(device_, report.data(), report.size(), timeoutMs);
        if (n < 0) return Io::Gone;
        return n == 0 ? Io::Timeout : Io::Ok;
    }

    std::string where() const override { return path_; }
    bool emulated() const override { return false; }

private:
    hid_device *device_;
    std::string path_;
};

}  // namespace

std::vector<std::unique_ptr<Transport>> openHidControllers(std::string *notes) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = hid_init() == 0; });
    std::vector<std::unique_ptr<Transport>> out;
    if (!ready) {
        *notes += "hid_init failed; ";
        return out;
    }
    hid_device_info *list = hid_enumerate(mtp::kTargetVendor, mtp::kTargetProduct);
    for (hid_device_info *d = list; d; d = d->next) {
        if (hid_device *dev = hid_open_path(d->path)) {
            out.push_back(std::make_unique<HidTransport>(dev, d->path));
        } else {
            *notes += std::string("hid_open_path ") + d->path + ": " + narrow(hid_error(nullptr)) + "; ";
        }
    }
    hid_free_enumeration(list);
    return out;
}

}  // namespace isp
