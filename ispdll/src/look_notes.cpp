/*
 * Keeps three lists of note lines behind one mutex, for text() to print together. A look and a
 * load each replace their own list whole, while waits, which may overlap, share one that is
 * emptied only when none is under way.
 */
#include "ispdll/src/look_notes.h"

#include <algorithm>

namespace isp {

std::string LookNotes::text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto *lines : {&wait_, &look_, &keys_})
        for (const auto &line : *lines) text += line + "\n";
    return text;
}

void LookNotes::looked(std::vector<std::string> passedOver) {
    std::lock_guard lock(mutex_);
    for (auto &line : passedOver) line = "virtual bus: passed over " + line;
    look_ = std::move(passedOver);
    if (waits_ == 0) wait_.clear();
}

void LookNotes::beginWait() {
    // Of overlapping waits only the first empties the list, so the notes of one still running
    // survive.
    std::lock_guard lock(mutex_);
    if (waits_++ == 0) wait_.clear();
}

void LookNotes::endWait() {
    std::lock_guard lock(mutex_);
    --waits_;
}

void LookNotes::addWait(const std::string &line) {
    std::lock_guard lock(mutex_);
    if (std::find(wait_.begin(), wait_.end(), line) == wait_.end()) wait_.push_back(line);
}

void LookNotes::setKeys(const std::vector<std::string> &lines) {
    std::lock_guard lock(mutex_);
    keys_.clear();
    for (const auto &line : lines) keys_.push_back("trusted keys: " + line);
}

}  // namespace isp
