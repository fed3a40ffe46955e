#include "tools/corvane-cli/station_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program/json.h"
#include "tools/corvane-cli/station_line.h"

namespace tools {

namespace posix = isp::posix;

std::optional<std::string> StationLog::open(const std::string &firmwareFile) {
    if (path_.empty()) return std::nullopt;
    // Opened without waiting: a FIFO or a terminal line is refused below,
    // never waited on for a reader or a carrier.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    struct stat st {};
    const char *why = nullptr;
    if (!fd_) {
        const int error = errno;
        // ENXIO: a FIFO nobody reads (or a socket), which would be refused anyway.
        why = error == ENXIO && ::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                                                        : std::strerror(error);
    } else if (::fstat(fd_.get(), &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (::fcntl(fd_.get(), F_SETFL, O_APPEND) != 0) {
        why = std::strerror(errno);
    }
    if (struct stat image{};
        !why && ::stat(firmwareFile.c_str(), &image) == 0 && image.st_dev == st.st_dev && image.st_ino == st.st_ino)
        why = "it is the firmware file";
    if (why) return std::string(why);
    // A line another writer left unfinished is ended, so that ours starts on its own.
    posix::UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char last = '\n';
    if (reader && st.st_size > 0 && ::pread(reader.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        endsTorn_ = true;
    return std::nullopt;
}

// One write() on the O_APPEND descriptor, so that the line lands whole or
// not at all next to other writers, then fsync() so that it survives a
// power cut. A short write (the disk full) is cut off again.
int StationLog::append(const std::string &given) {
    if (!fd_) return 0;
    const std::string line = endsTorn_ ? "\n" + given : given;
    endsTorn_ = false;
    const ssize_t n = posix::retry([&] { return ::write(fd_.get(), line.data(), line.size()); });
    int error = 0;
    if (n == static_cast<ssize_t>(line.size())) {
        if (::fsync(fd_.get()) == 0) return 0;
        error = errno;
    } else {
        error = n < 0 ? errno : ENOSPC;
        struct stat st {};
        // Where the cut fails, the torn line stays, and the next line starts
        // on a line of its own.
        if (n > 0 && (::fstat(fd_.get(), &st) != 0 || ::ftruncate(fd_.get(), st.st_size - n) != 0)) endsTorn_ = true;
    }
    fd_.reset();
    return error;
}

// The run's time, station and firmware first, its summary last: in a text
// log, lines that start with '#', so that a script reading the controllers'
// lines passes over them; in a --json log, objects like the events'
// ("event":"run-started" and "run-ended"), so that every line is JSON.
int StationLog::header(const std::string &station, const records::FileFacts &facts, const std::string &imageSha256,
                       const std::string *feedUrl) {
    if (!fd_) return 0;
    std::string line;
    if (json_) {
        program::json::Object doc;
        doc.add("event", "run-started")
            .add("time", stationTime())
            .add("program", "corvane-cli")
            .add("program_version", CORVANE_VERSION)
            .addText("station", station)
            .addText("file", facts.name)
            .add("firmware_version", facts.version ? program::json::Value(*facts.version) : program::json::Value())
            .add("file_sha256", facts.fileSha256)
            .add("image_sha256", imageSha256)
            .add("signers", facts.signers);
        if (feedUrl) doc.addText("feed", *feedUrl);
        line = doc.str() + "\n";
    } else {
        line = "# " + stationTime() + "\tcorvane-cli " + CORVANE_VERSION + "\tstation " + lineField(station) +
               "\tfile " + lineField(facts.name) + "\tversion " + lineField(facts.version.value_or("")) +
               "\tfile_sha256 " + lineField(facts.fileSha256) + "\timage_sha256 " + lineField(imageSha256) +
               "\tsigners " + lineField(facts.signers) + (feedUrl ? "\tfeed " + lineField(*feedUrl) : "") + "\n";
    }
    return append(line);
}

int StationLog::summary(const std::string &text, int signal, const StationCounts &counts, int status) {
    if (!fd_) return 0;
    std::string line;
    if (json_) {
        program::json::Object doc;
        doc.add("event", "run-ended").add("time", stationTime());
        doc.add("stopped_by", stoppedBy(signal));
        doc.add("flashed", counts.flashed)
            .add("failed", counts.failed)
            .add("interrupted", counts.interrupted)
            .add("status", status);
        line = doc.str() + "\n";
    } else {
        line = "# " + stationTime() + "\t" + text + "\tstatus " + std::to_string(status) + "\n";
    }
    return append(line);
}

}  // namespace tools
