#include "tools/corvane-cli/station_line.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "ispdll.h"
#include "program/utc_text.h"
#include "tools/run/report.h"

namespace tools {

std::string stationTime() { return program::utcText(std::chrono::system_clock::now(), program::UtcDigits::Seconds); }

program::json::Value stoppedBy(int signal) {
    if (!signal) return {};
    return sigabbrev_np(signal) ? std::string("SIG") + sigabbrev_np(signal) : "";
}

std::string lineField(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text.empty() ? "-" : text;
}

ResultLine resultLine(const Controller &c, const Outcome &o, const char *result, double seconds,
                      const records::FileFacts &facts, const program::json::Object &recorded, const LineStyle &style) {
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
    ResultLine line;
    if (style.json) {
        program::json::Object doc;
        doc.add("time", stationTime())
            .addText("where", c.where)
            .addText("serial", c.serial)
            .add("result", result)
            .add("ok", o.ok());
        addOutcome(doc, o);
        doc.add("seconds", program::json::Value::decimal(seconds, 2))
            .add("firmware_version", facts.version ? program::json::Value(*facts.version) : program::json::Value())
            .add("firmware_sha256", facts.fileSha256)  // the whole file's, as before file_sha256 named it
            .append(recorded);
        line.shown = line.logged = doc.str();
        return line;
    }
    // Today's columns first, as they were (the sixth, "-" when it flashed),
    // then the firmware and the reason's word: a script that reads the
    // first columns reads them unchanged.
    const std::string head = stationTime() + "\t" + lineField(c.where) + "\t" + lineField(c.serial) + "\t" + result +
                             "\t" + secondsText + "\t" + (o.ok() ? "-" : lineField(o.stageName() + (": " + o.error))) +
                             "\t" + lineField(facts.version.value_or("")) + "\t";
    // Following a feed: its target's name and the targets role's version last.
    std::string tail = "\t" + std::string(o.ok() ? "-" : isp_error_name(o.kind));
    if (style.feed)
        tail += "\t" + lineField(facts.feedTarget.value_or("")) + "\t" +
                (facts.feedTargetsVersion ? std::to_string(*facts.feedTargetsVersion) : "-");
    line.logged = head + lineField(facts.fileSha256) + tail;
    line.shown = style.shortSha ? head + lineField(facts.fileSha256.substr(0, 12)) + tail : line.logged;
    return line;
}

}  // namespace tools
