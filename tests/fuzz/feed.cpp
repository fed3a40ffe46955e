// A feed's documents, on any bytes: whatever parses has one canonical form,
// the same again once the signed part is written out as JSON and read back
// (as a publisher serves it), and each role's reader takes or refuses the
// signed part without fault.
#include <string>
#include <variant>

#include "feed/metadata.h"
#include "fuzz_entry.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    auto doc = isp::feed::parseSigned(text);
    if (auto *parsed = std::get_if<isp::feed::Signed>(&doc)) {
        auto again = isp::feed::parseJson(parsed->body.dump());
        FUZZ_CHECK(again && isp::feed::canonicalJson(*again) == parsed->canonical);
        (void)isp::feed::parseRoot(parsed->body);
        (void)isp::feed::parseTimestamp(parsed->body);
        (void)isp::feed::parseSnapshot(parsed->body);
        (void)isp::feed::parseTargets(parsed->body);
    }
    return 0;
}
