#pragma once
// Building in configfs, step by step, so that it can be taken apart again:
// each step that makes something records its undo, and the undos run last
// first, on the way out and on the error path alike (configfs refuses to
// remove a folder while something made in it is still there).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::configfs {

class Undo {
public:
    Undo() = default;
    ~Undo() { run(); }
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;

    // `undo` returns 0 or an errno; `what` names it in an error.
    void push(std::string what, std::function<int()> undo);
    // Runs every undo, last first, and forgets them all. Returns one line
    // per undo that failed ("what: reason"); the others still run.
    std::vector<std::string> run();
    // Runs the last undo only: "" or the error.
    std::string runLast();
    std::size_t size() const { return steps_.size(); }

private:
    struct Step {
        std::string what;
        std::function<int()> undo;
    };
    std::vector<Step> steps_;
};

// Each returns 0 or the errno of the step that failed, with *error naming
// the step, the path and the reason.
int makeDir(Undo &undo, const std::string &path, std::string *error);
int makeLink(Undo &undo, const std::string &target, const std::string &path, std::string *error);
// An attribute takes its value in one write; configfs checks a binary one
// (a report descriptor) only when it is closed, so the close is checked too.
int writeAttribute(const std::string &path, std::string_view value, std::string *error);
int readAttribute(const std::string &path, std::string *value);

}  // namespace emu::configfs
