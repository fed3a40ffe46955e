#pragma once
// A feed's client, TUF 1.0's detailed workflow: from the trusted root,
// each next root version (N+1.root.json until there is none), then
// timestamp.json, the snapshot it names, the targets the snapshot names;
// each document checked for its signatures by its role's threshold, its
// version against the trusted one and the one the role above names, its
// expiry, and its length and hashes where the role above gives them. The
// trusted metadata (feed/trusted_state.h) is replaced only once every step
// passed; a refusal names the file, the check and the reason, and leaves
// the trusted metadata as it was.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "feed/fetch.h"
#include "feed/metadata.h"
#include "feed/trusted_state.h"

namespace isp::feed {

// Where a feed's files are: its URL's metadata/ and targets/, or each
// named apart (a mirror for the files).
struct FeedPlace {
    std::string metadataUrl;
    std::string targetsUrl;
};
FeedPlace feedAt(const std::string &url);

// Which check a refused document failed.
enum class Check {
    Fetch,       // not fetched (or longer than its bound)
    Form,        // not a document of its role
    Signatures,  // fewer than its threshold of its role's keys
    Rollback,    // a version below the trusted one
    Version,     // not the version the role above (or its file name) names
    Expired,     // past its expiry (a freeze)
    Length,      // not the length the role above names
    Hashes,      // not the hashes the role above names
    Header,      // a firmware whose header disagrees with its target
    State,       // the trusted metadata could not be read or kept
};
const char *checkName(Check check);

struct Refusal {
    std::string file;
    Check check;
    std::string reason;
    std::string text() const;  // "FILE: CHECK: REASON"
};

// What a firmware file's header names. The front end reads it with the
// .mtp reader it answers to (corvane-cli: the library's, so that the
// feed's check and the flash's never disagree; corvane-mtp: protocol's).
struct HeaderFacts {
    std::uint16_t board = 0;
    std::optional<FirmwareVersion> version;  // none in a format 1 file
};
// The header of file, or nullopt with why it is no firmware file.
using ReadHeader = std::function<std::optional<HeaderFacts>(std::span<const std::uint8_t> file, std::string &why)>;

// Bounds on documents whose length no role above gives.
constexpr std::size_t kMaxRoot = 512 << 10;
constexpr std::size_t kMaxTimestamp = 16 << 10;
constexpr std::size_t kMaxMetadata = 8 << 20;
// A root chain longer than this in one refresh is refused.
constexpr std::uint64_t kMaxRootSteps = 1024;

class Client {
public:
    // A client of the feed at place whose trusted metadata is in stateFolder
    // (which holds at least a root: installFirstRoot()), reading the
    // headers of the firmware it fetches with readHeader.
    Client(FeedPlace place, std::string stateFolder, ReadHeader readHeader, FetchOptions options = {});

    // Brings the trusted metadata up to the feed's newest; nullopt when it
    // now is, else the refusal.
    std::optional<Refusal> refresh();

    // The targets the last successful refresh trusts (none before one).
    const std::vector<Target> &targets() const;
    const Target *target(const std::string &name) const;
    // The trusted targets role's version (0 before a refresh).
    std::uint64_t targetsVersion() const;
    const FeedPlace &place() const { return place_; }

    // A target's file, fetched no further than its length, checked for its
    // length and every hash it lists, and for firmware (a target whose
    // custom names a board and version) its header against them.
    std::variant<std::vector<std::uint8_t>, Refusal> fetchTarget(const Target &target) const;

private:
    FeedPlace place_;
    std::string folder_;
    ReadHeader readHeader_;
    FetchOptions options_;
    std::optional<TrustedState> state_;
};

// The firmware's header, as readHeader reads it, against its target's
// board and version; nullopt when they agree.
std::optional<std::string> checkFirmwareHeader(const Target &target, std::span<const std::uint8_t> file,
                                               const ReadHeader &readHeader);

}  // namespace isp::feed
