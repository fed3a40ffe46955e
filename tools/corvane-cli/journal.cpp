#include "tools/corvane-cli/journal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#include <systemd/sd-journal.h>
#include <vector>

#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools {

Journal Journal::forThisProcess() {
    return Journal(isJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO, STDERR_FILENO));
}

bool Journal::isJournalStream(const char *journalStream, int out, int err) {
    if (!journalStream) return false;
    std::uintmax_t device = 0, inode = 0;
    int used = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 ||
        journalStream[used] != '\0')
        return false;
    for (const int fd : {out, err}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode) return true;
    }
    return false;
}

void Journal::send(const JournalLine &line) {
    if (!on_) return;
    const Outcome &o = line.outcome;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", line.seconds);
    std::string message = name(line.controller) + ": " + line.result;
    if (o.ok()) message += " in " + std::string(seconds) + " s";
    else message += " at " + std::string(o.stageName()) + " (status " + std::to_string(exitStatus(o)) + "): " + o.error;

    const int priority = o.ok() ? LOG_INFO : o.signal ? LOG_WARNING : LOG_ERR;
    std::vector<std::string> fields = {
        "MESSAGE=" + message,
        "PRIORITY=" + std::to_string(priority),
        "CORVANE_SERIAL=" + line.controller.serial,
        "CORVANE_WHERE=" + line.controller.where,
        "CORVANE_RESULT=" + std::string(line.result),
        "CORVANE_STATUS=" + std::to_string(exitStatus(o)),
        "CORVANE_SECONDS=" + std::string(seconds),
    };
    // What is not known is left out rather than sent empty.
    if (!o.ok()) {
        fields.push_back("CORVANE_STAGE=" + std::string(o.stageName()));
        fields.push_back("CORVANE_REASON=" + std::string(isp_error_name(o.kind)));
    }
    if (line.file.version) fields.push_back("CORVANE_FIRMWARE_VERSION=" + *line.file.version);
    // The whole file's SHA-256 (as sha256sum says it), under the name it
    // always had as well; the image's (as corvane-mtp info says it).
    if (!line.file.fileSha256.empty()) {
        fields.push_back("CORVANE_FILE_SHA256=" + line.file.fileSha256);
        fields.push_back("CORVANE_FIRMWARE_SHA256=" + line.file.fileSha256);
    }
    if (line.file.imageSha256 && !line.file.imageSha256->empty())
        fields.push_back("CORVANE_IMAGE_SHA256=" + *line.file.imageSha256);
    if (line.file.feedTarget) {
        fields.push_back("CORVANE_FEED_TARGET=" + *line.file.feedTarget);
        fields.push_back("CORVANE_FEED_TARGETS_VERSION=" + std::to_string(line.file.feedTargetsVersion.value_or(0)));
    }
    if (!line.recordId.empty()) fields.push_back("CORVANE_RECORD_ID=" + line.recordId);

    std::vector<iovec> parts;
    for (std::string &f : fields) parts.push_back({f.data(), f.size()});
    const int r = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (r >= 0 || said_) return;
    said_ = true;
    std::fprintf(stderr,
                 "corvane-cli: journal: cannot send %s's entry: %s; its line reaches the journal as text only\n",
                 name(line.controller).c_str(), std::strerror(-r));
}

}  // namespace tools
