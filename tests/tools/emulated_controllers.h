#pragma once
// What the tools' tests share: emulated controllers plugged onto a private
// bus, each with a flash file of its own, and corvane-cli run against them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device_flash.h"
#include "emulator_process.h"
#include "tool_process.h"

class EmulatedControllers : public ::testing::Test {
protected:
    // An emulated controller named `name` on the bus, with its own flash file.
    std::unique_ptr<testsupport::EmulatorProcess> plug(const std::string &name, const std::string &serial,
                                                       std::vector<std::string> extra = {"--fast"}) {
        std::vector<std::string> args = {"--name", name, "--serial", serial, "--flash", flashFile(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto emulator = std::make_unique<testsupport::EmulatorProcess>(args);
        EXPECT_TRUE(emulator->plugged()) << name;
        return emulator;
    }
    std::string flashFile(const std::string &name) const { return bus.file(name + ".flash"); }
    std::string dir() const { return bus.root() + "/corvane/bus"; }
    std::string socket(const std::string &name) const { return dir() + "/" + name + ".sock"; }
    bool holdsDemo(const std::string &name) const {
        return testsupport::applicationRegion(flashFile(name)) == testsupport::demoRegion();
    }
    static testsupport::ToolResult cli(std::vector<std::string> args, int boundMs = 60000) {
        return testsupport::runTool(CORVANE_CLI_PATH, std::move(args), boundMs);
    }
    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
    // A station's log without the lines that open and close each run ("# ...",
    // or a --json log's {"event":"run-started",...} and "run-ended"): its
    // controllers' lines alone.
    static std::string controllerLines(const std::vector<unsigned char> &log) {
        std::string out;
        std::size_t at = 0;
        const std::string text(log.begin(), log.end());
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            if (line.rfind("# ", 0) != 0 && line.rfind("{\"event\":\"run-", 0) != 0) out += line;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
    // An event stream with each event's time taken out ("time":"...", as the
    // second field), so that the rest of a line can be matched whole.
    static std::string untimed(std::string text) {
        const std::string key = "\"time\":\"";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            const auto end = text.find("\",", at + key.size());
            if (end == std::string::npos) break;
            text.erase(at, end + 2 - at);
        }
        return text;
    }

    testsupport::PrivateBus bus;
};
