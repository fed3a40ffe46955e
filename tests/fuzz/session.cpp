// The library's reading of device replies: a whole flash session against a
// device whose every report comes from the input.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_entry.h"
#include "ispdll/src/client.h"

namespace {

// Requests are accepted and dropped, so the replies depend on the input alone. The data is
// borrowed and must outlive the session.
class ScriptedDevice final : public isp::Transport {
public:
    ScriptedDevice(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    isp::Io send(const isp::proto::Report &, int) override { return isp::Io::Ok; }
    isp::Io receive(isp::proto::Report &report, int) override {
        // Each successful receive uses up at least one byte, so the replies run out on any input.
        if (at_ >= size_) return isp::Io::Gone;  // no more input: the device is gone
        // Clears what a short tail leaves unfilled: with 10 bytes left, the report is those 10
        // followed by zeros.
        report.fill(0);
        const std::size_t n = std::min(report.size(), size_ - at_);
        std::memcpy(report.data(), data_ + at_, n);
        at_ += n;
        return isp::Io::Ok;
    }
    std::string where() const override { return "fuzz"; }
    bool emulated() const override { return true; }

private:
    const std::uint8_t *data_;
    std::size_t size_, at_ = 0;
};

}  // namespace

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    isp::Client session(std::make_unique<ScriptedDevice>(data, size));
    const std::vector<std::uint8_t> image(isp::device::kAppSize, 0x5A);
    auto progress = [](unsigned, unsigned total) { FUZZ_CHECK(total > 0); };
    isp::proto::DeviceInfo info;
    if (!session.handshake(info)) return 0;
    // The results are ignored on purpose of coverage: the later calls are made even when an
    // earlier one fails.
    session.erase(0, isp::device::kAppPages, progress);
    session.program(0, image, progress);
    session.verify(0, isp::device::kAppPages, 0x12345678, progress);
    session.start(2);
    session.go();
    return 0;
}
