#pragma once
// How corvane-cli shows controllers and outcomes: as text for people, as
// JSON for scripts.
#include <string>
#include <vector>

#include "tools/flash_job.h"
#include "ispdll.h"

namespace tools {

// The controller's whole serial: the entry's field holds 63 bytes at most,
// and a serial that fills it is asked for whole.
std::string serialOf(const isp_device_entry &e);
std::string serialOf(const isp_device_info &i);
// "SERIAL at WHERE" (or just WHERE when it has no serial).
std::string name(const isp_device_entry &e);
// One line of `list`.
std::string line(const isp_device_entry &e);
std::string jsonEntry(const isp_device_entry &e);
std::string jsonInfo(const isp_device_info &i);
std::string jsonList(const std::vector<isp_device_entry> &entries);

// "[#####     ]  42%": progress as a bar of 30 marks and the percent.
std::string progressBar(int percent);

// {"ok":false,"status":N,"stage":...,"reason":...,"error":...} with more
// fields before it.
std::string jsonFailure(const Outcome &o, const std::string &moreFields = "");

}  // namespace tools
