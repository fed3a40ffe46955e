/*
 * Makes directories and links and records on an Undo stack how to remove each, and reads and
 * writes attribute files. Errors travel as errno values, with the text put in *error where the
 * function takes one.
 */
#include "emulator/configfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace emu::configfs {
namespace {

int failed(std::string *error, const std::string &step, int errnum) {
    *error = step + ": " + std::strerror(errnum);
    return errnum;
}

}  // namespace

void Undo::push(std::string what, std::function<int()> undo) { steps_.push_back({std::move(what), std::move(undo)}); }

std::vector<std::string> Undo::run() {
    std::vector<std::string> errors;
    // This ends even when undos fail, because runLast() removes a step before running it.
    while (!steps_.empty())
        if (auto e = runLast(); !e.empty()) errors.push_back(e);
    return errors;
}

std::string Undo::runLast() {
    if (steps_.empty()) return {};
    Step step = std::move(steps_.back());
    steps_.pop_back();
    const int e = step.undo();
    // An empty string stands for success, which is how run() tells what to collect.
    return e ? step.what + ": " + std::strerror(e) : std::string();
}

int makeDir(Undo &undo, const std::string &path, std::string *error) {
    if (::mkdir(path.c_str(), 0755) != 0) return failed(error, "mkdir " + path, errno);
    // Recorded only after mkdir succeeded: a directory that was already there fails with EEXIST
    // and is never removed by the undo. The path is captured by value because the undo outlives
    // this call.
    undo.push("rmdir " + path, [path] { return ::rmdir(path.c_str()) == 0 ? 0 : errno; });
    return 0;
}

int makeLink(Undo &undo, const std::string &target, const std::string &path, std::string *error) {
    if (::symlink(target.c_str(), path.c_str()) != 0) return failed(error, "ln -s " + target + " " + path, errno);
    undo.push("rm " + path, [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    return 0;
}

int writeAttribute(const std::string &path, std::string_view value, std::string *error) {
    // Without O_CREAT a missing attribute is an error, not a new file.
    isp::posix::UniqueFd fd(isp::posix::retry([&] { return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }));
    if (!fd) return failed(error, "opening " + path, errno);
    if (int e = isp::posix::writeAll(fd.get(), value.data(), value.size())) return failed(error, "writing " + path, e);
    if (int e = fd.close()) return failed(error, "writing " + path, e);
    return 0;
}

int readAttribute(const std::string &path, std::string *value) {
    isp::posix::UniqueFd fd(isp::posix::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return errno;
    char buffer[4096];
    const ssize_t n = isp::posix::readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return errno;
    // At most 4096 bytes are taken, and every trailing newline goes: "on\n" becomes "on". On
    // failure *value keeps what it had.
    value->assign(buffer, static_cast<std::size_t>(n));
    while (!value->empty() && value->back() == '\n') value->pop_back();
    return 0;
}

}  // namespace emu::configfs
