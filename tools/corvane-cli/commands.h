#pragma once
// corvane-cli's commands, one file each; records has its own header
// (records_command.h). Each returns the command's exit status.
#include <string>
#include <variant>
#include <vector>

#include "tools/corvane-cli/settings.h"
#include "tools/run/run_image.h"

namespace tools::cli {

int list(const Settings &s);
int info(const Settings &s);
int verify(const Settings &s, const std::string &file);
int start(const Settings &s);
int flash(const Settings &s, const std::string &file);
// flash --each: the station, flashing the file given or, following a feed
// (followFeed), the feed's newest release from the file or its first release on.
int station(const Settings &s, const std::string &file, bool followFeed);
int update(const Settings &s);
// feed: what the feed offers per board; with targets (feed fetch TARGET...
// --to DIR), those fetched and checked into the folder to.
int feed(const Settings &s, const std::vector<std::string> &targets, const std::string &to);

// What flash shares with verify (the file taken) and update (the image
// written).

// The file read, sealed and checked, held by the command's session; else
// the failure said (as report() says it) and its status.
std::variant<tools::RunImage, int> takeImage(const Settings &s, const std::string &file);

// The image, held by the command's session, written into targets: file
// names it in what is said and recorded.
int flashImage(const Settings &s, const std::string &file, const tools::RunImage &image,
               const std::vector<Target> &targets);

}  // namespace tools::cli
