#include "records/schema.h"

namespace records {

const std::vector<const char *> &sqliteUpgrades() {
    static const std::vector<const char *> steps = {
        // 0 -> 1
        "CREATE TABLE flashes ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " started_at TEXT NOT NULL, ended_at TEXT NOT NULL,"
        " station TEXT NOT NULL, operator TEXT,"
        " place TEXT NOT NULL, serial TEXT NOT NULL,"
        " board_before INTEGER, version_before TEXT, board_after INTEGER, version_after TEXT,"
        " file_name TEXT NOT NULL, file_sha256 TEXT NOT NULL, file_version TEXT, signers TEXT NOT NULL,"
        " program_version TEXT NOT NULL,"
        " connect_ms INTEGER, erase_ms INTEGER, program_ms INTEGER, verify_ms INTEGER, start_ms INTEGER,"
        " result TEXT NOT NULL, status INTEGER NOT NULL, stage TEXT, reason TEXT, reason_code INTEGER, error TEXT,"
        " dry_run INTEGER NOT NULL, refused_before_erase INTEGER NOT NULL);"
        "CREATE INDEX flashes_by_start ON flashes (started_at);"
        "CREATE INDEX flashes_by_serial ON flashes (serial, started_at);"
        "CREATE TABLE outbox (id TEXT PRIMARY KEY NOT NULL REFERENCES flashes (id));",
        // 1 -> 2: the image's hash beside the file's; the bytes of a name
        // that is not UTF-8; the records the server refused, set aside.
        "ALTER TABLE flashes ADD COLUMN image_sha256 TEXT;"
        "ALTER TABLE flashes ADD COLUMN station_hex TEXT;"
        "ALTER TABLE flashes ADD COLUMN operator_hex TEXT;"
        "ALTER TABLE flashes ADD COLUMN place_hex TEXT;"
        "ALTER TABLE flashes ADD COLUMN serial_hex TEXT;"
        "ALTER TABLE flashes ADD COLUMN file_name_hex TEXT;"
        "CREATE TABLE set_aside (id TEXT PRIMARY KEY NOT NULL REFERENCES flashes (id),"
        " set_aside_at TEXT NOT NULL, reason TEXT NOT NULL);",
        // 2 -> 3: the feed's target a station flashed, and its targets role's version.
        "ALTER TABLE flashes ADD COLUMN feed_target TEXT;"
        "ALTER TABLE flashes ADD COLUMN feed_targets_version INTEGER;",
    };
    return steps;
}

const std::vector<const char *> &serverUpgrades() {
    static const std::vector<const char *> steps = {
        // 0 -> 1
        "CREATE TABLE corvane_flashes ("
        " id UUID PRIMARY KEY,"
        " started_at TIMESTAMPTZ NOT NULL, ended_at TIMESTAMPTZ NOT NULL,"
        " station TEXT NOT NULL, operator TEXT,"
        " place TEXT NOT NULL, serial TEXT NOT NULL,"
        " board_before BIGINT, version_before TEXT, board_after BIGINT, version_after TEXT,"
        " file_name TEXT NOT NULL, file_sha256 TEXT NOT NULL, file_version TEXT, signers TEXT NOT NULL,"
        " program_version TEXT NOT NULL,"
        " connect_ms BIGINT, erase_ms BIGINT, program_ms BIGINT, verify_ms BIGINT, start_ms BIGINT,"
        " result TEXT NOT NULL, status BIGINT NOT NULL, stage TEXT, reason TEXT, reason_code BIGINT, error TEXT,"
        " dry_run BOOLEAN NOT NULL, refused_before_erase BOOLEAN NOT NULL,"
        " received_at TIMESTAMPTZ NOT NULL DEFAULT now());"
        "CREATE INDEX corvane_flashes_by_start ON corvane_flashes (started_at);"
        "CREATE INDEX corvane_flashes_by_serial ON corvane_flashes (serial, started_at);",
        // 1 -> 2: the image's hash beside the file's; the bytes of a name
        // that is not UTF-8 (the text beside it has U+FFFD for them).
        "ALTER TABLE corvane_flashes ADD COLUMN image_sha256 TEXT, ADD COLUMN station_hex TEXT,"
        " ADD COLUMN operator_hex TEXT, ADD COLUMN place_hex TEXT, ADD COLUMN serial_hex TEXT,"
        " ADD COLUMN file_name_hex TEXT;",
        // 2 -> 3: the feed's target a station flashed, and its targets role's version.
        "ALTER TABLE corvane_flashes ADD COLUMN feed_target TEXT, ADD COLUMN feed_targets_version BIGINT;",
    };
    return steps;
}

}  // namespace records
