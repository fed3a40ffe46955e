#pragma once
// How corvane-cli shows controllers and outcomes: as text for people, as
// JSON for scripts.
#include <string>
#include <vector>

#include "ispdll.h"
#include "program/json.h"
#include "tools/run/flash_job.h"

namespace tools {

// The controller's whole serial: the entry's field holds 63 bytes at most,
// and a serial that fills it is asked for whole, through session s (null:
// the library's default session).
std::string serialOf(isp_session *s, const isp_device_entry &e);
std::string serialOf(isp_session *s, const isp_device_info &i);
// The controller as chosen: its place and whole serial, asked once.
Controller controllerOf(isp_session *s, const isp_device_entry &e);
// "SERIAL at WHERE" (or just WHERE when it has no serial).
std::string name(const Controller &c);
// One line of `list`.
std::string line(const isp_device_entry &e, const std::string &serial);
// With its serial whole.
program::json::Object jsonEntry(const isp_device_entry &e, const std::string &serial);
program::json::Object jsonInfo(const isp_device_info &i, const std::string &serial);
program::json::Array jsonList(isp_session *s, const std::vector<isp_device_entry> &entries);

// A firmware's version for people: "1.2.3", "none or unknown", or for a
// controller of protocol 1 "not said (protocol 1)".
std::string heldVersionText(const isp_firmware_info &f);
// "1.2.3, board 2" (a file: "board any" for 0).
std::string firmwareText(const isp_firmware_info &f);
// {"board": N or null, "version": "1.2.3" or null}.
program::json::Object jsonFirmware(const isp_firmware_info &f);

// "[#####     ]  42%": progress as a bar of 30 marks and the percent.
std::string progressBar(int percent);

// The one place an outcome becomes JSON: "status" (exitStatus(), or the
// status given), "stage", "reason" and "error" (the last three null on
// success), added to o.
void addOutcome(program::json::Object &o, const Outcome &outcome);
void addOutcome(program::json::Object &o, const Outcome &outcome, int status);

// "stage", "reason" and "error" of a failure at step (a stage's word, or a
// step of the command's own: "choose", "record").
void addFailure(program::json::Object &o, const char *step, int kind, const std::string &error);

// {"ok":false, ...context, "status":N, "stage":..., "reason":..., "error":...}:
// the document of a failure, with context's members (the file, the
// candidates) before the outcome's; the second for a step that is no stage.
program::json::Object jsonFailure(const Outcome &o, const program::json::Object &context = {});
program::json::Object jsonFailure(int status, const char *step, int kind, const std::string &error,
                                  const program::json::Object &context = {});

}  // namespace tools
