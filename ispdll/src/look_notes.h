#pragma once
// What a session's looks for controllers passed over and its waits had to do
// without, and what its last load found in the trusted-key folders that is
// no key: one line each, for a tool's -v, never an error. Each session keeps
// its own record, so that one session's notes never show in another's.
#include <mutex>
#include <string>
#include <vector>

namespace isp {

class LookNotes {
public:
    // All of it, one note per line, each ending in a newline.
    std::string text() const;
    // The latest look's entries of the virtual bus not trusted as
    // descriptions; a look made outside any wait also ends the last wait's
    // notes.
    void looked(std::vector<std::string> passedOver);
    // A wait's notes last from its start to the next wait, or to the next
    // look made outside any wait.
    void beginWait();
    void endWait();
    void addWait(const std::string &line);
    // The last load's notes; they last until the next load.
    void setKeys(const std::vector<std::string> &lines);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> look_, wait_, keys_;
    int waits_ = 0;  // under way
};

}  // namespace isp
