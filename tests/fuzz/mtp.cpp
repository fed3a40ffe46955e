// The .mtp reader, both formats, and the signature check after it, on any
// bytes.
#include <variant>

#include "fuzz_entry.h"
#include "protocol/mtp_file.h"
#include "trust/signature_check.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    auto result = isp::mtp::parse(std::span(data, size));
    if (auto *image = std::get_if<isp::mtp::Image>(&result)) {
        FUZZ_CHECK(!image->data.empty());
        FUZZ_CHECK(image->loadAddress + image->data.size() <= isp::device::kAppSize);
        if (image->formatVersion == isp::mtp::kFormatVersion) {
            FUZZ_CHECK(size == isp::mtp::kHeaderSize + image->data.size());
            FUZZ_CHECK(!image->version && image->signatures.empty());
        } else {
            FUZZ_CHECK(image->version.has_value());
            FUZZ_CHECK(image->signatures.size() <= isp::mtp::kMaxSignatures);
            FUZZ_CHECK(image->signedBytes.size() == isp::mtp::kHeaderSize2 + image->data.size());
            FUZZ_CHECK(size == image->signedBytes.size() + image->signatures.size() * isp::mtp::kSignatureSize);
        }
        FUZZ_CHECK(image->sha256 == isp::sha256(image->data));
        // Checking the signatures of any parsed file ends in a verdict.
        const auto verdict = isp::mtp::checkTrust(*image, isp::trust::Store{});
        FUZZ_CHECK(verdict.signatures.size() == image->signatures.size());
    }
    return 0;
}
