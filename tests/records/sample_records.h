#pragma once
// Records for the tests: one with every field set, and variations of it.
#include <string>

#include "records/flash_record.h"

namespace testsupport {

// Every field set, none left to its default; `n` makes id, serial and times its own.
inline records::FlashRecord fullRecord(int n = 0) {
    records::FlashRecord r;
    r.id = records::newRecordId();
    const std::string second = (n < 10 ? "0" : "") + std::to_string(n % 60);
    r.startedAt = "2026-12-15T02:10:" + second + ".125Z";
    r.endedAt = "2026-12-15T02:11:" + second + ".750Z";
    r.station = "bench-1";
    r.operatorName = "Ann O'Hara";  // a quote, for the SQL that binds rather than splices
    r.where = "/dev/hidraw" + std::to_string(n);
    r.serial = "00" + std::to_string(40 + n);
    r.boardBefore = 2;
    r.versionBefore = "1.1.0";
    r.boardAfter = 2;
    r.versionAfter = "1.2.0";
    r.fileName = "fw-1.2.0.mtp";
    r.fileSha256 = std::string(64, 'a');
    r.imageSha256 = std::string(64, 'b');
    r.fileVersion = "1.2.0";
    r.signers = "0011223344556677,8899aabbccddeeff";
    r.programVersion = "1.2.0";
    r.stageMs = {3, 742, 281, 497, 2};
    r.result = "flashed";
    r.status = 0;
    r.stage = "verify";
    r.reason = "verify-mismatch";
    r.reasonCode = 9;
    r.error = "device reported verify mismatch; \"quoted\" and\nsecond line";
    r.dryRun = true;
    r.refusedBeforeErase = true;
    return r;
}

// A flash that went through, as a station writes it.
inline records::FlashRecord flashed(int n, const std::string &station = "bench-1") {
    auto r = fullRecord(n);
    r.station = station;
    r.stage.reset();
    r.reason.reset();
    r.reasonCode.reset();
    r.error.reset();
    r.dryRun = false;
    r.refusedBeforeErase = false;
    return r;
}

inline records::FlashRecord failedAt(int n, const std::string &stage, const std::string &reason, int status) {
    auto r = flashed(n);
    r.result = "failed";
    r.status = status;
    r.stage = stage;
    r.reason = reason;
    r.reasonCode = 5;
    r.error = "it failed";
    return r;
}

}  // namespace testsupport
