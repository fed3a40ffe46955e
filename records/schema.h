#pragma once
// The schema of each store, one step per version: step N takes a database
// of version N to N+1, and is never changed once released (a new version
// adds a step). docs/records.md describes every column; both stores follow
// columns() (flash_record.h), which a test holds them to.
#include <vector>

namespace records {

// SQLite: the records (flashes), the queue of those the server has not
// confirmed yet (outbox) and those it refused for what they hold (set_aside).
const std::vector<const char *> &sqliteUpgrades();

// PostgreSQL: corvane_flashes, and corvane_schema holding the version.
const std::vector<const char *> &serverUpgrades();

}  // namespace records
