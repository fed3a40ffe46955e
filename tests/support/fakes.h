#pragma once
// Stand-ins for unit tests of the window's logic: a scripted library with a
// call log, and a device source that the test feeds.
#include <QTimer>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device/device_source.h"
#include "flash/isp_library.h"

namespace testsupport {

class ScriptedLibrary : public corvane::IspLibrary {
public:
    // Results for the next calls of `function`; once used up, a call
    // returns 0 (GetTransProgress: 100).
    void script(const std::string &function, std::vector<std::int32_t> results) {
        auto &queue = results_[function];
        queue.insert(queue.end(), results.begin(), results.end());
    }
    int count(const std::string &function) const {
        int n = 0;
        for (const auto &call : calls)
            if (call.rfind(function + "(", 0) == 0) ++n;
        return n;
    }

    std::vector<std::string> calls;  // "EraseByPage(0,246,0)", in order
    std::string loadedPath;

    std::int32_t ConnectToBootloader() override { return next("ConnectToBootloader()", 0); }
    std::int32_t DisConnectBootloader() override { return next("DisConnectBootloader()", 0); }
    std::int32_t LoadFile(const char *path, std::int32_t *imageSize, std::int32_t *firstAddress,
                          std::int32_t *lastAddress, std::int32_t *crc32, std::int32_t *pageCount,
                          std::int32_t *formatVersion) override {
        loadedPath = path;
        allZero = true;
        for (const std::int32_t *out : {imageSize, firstAddress, lastAddress, crc32, pageCount, formatVersion})
            allZero = allZero && out && *out == 0;
        return next("LoadFile()", 0);
    }
    std::int32_t EraseByPage(std::int32_t s, std::int32_t n, std::int32_t f) override {
        return next("EraseByPage(" + args({s, n, f}) + ")", 0);
    }
    std::int32_t PartialProgram(std::int32_t a, std::int32_t n) override {
        return next("PartialProgram(" + args({a, n}) + ")", 0);
    }
    std::int32_t VerifyByPage(std::int32_t s, std::int32_t n, std::int32_t f) override {
        return next("VerifyByPage(" + args({s, n, f}) + ")", 0);
    }
    std::int32_t GetTransProgress() override { return next("GetTransProgress()", 100); }
    std::int32_t ExecuteProgramFrom(std::int32_t t) override {
        return next("ExecuteProgramFrom(" + args({t}) + ")", 0);
    }
    std::int32_t SwitchToUserProgram() override { return next("SwitchToUserProgram()", 0); }
    std::string refusal() const override { return refusalText; }

    std::string refusalText;  // what refusal() says, whatever was called
    bool allZero = false;     // LoadFile was given six outputs, each zeroed by the caller

private:
    static std::string args(std::initializer_list<std::int32_t> values) {
        std::string s;
        for (auto v : values) s += (s.empty() ? "" : ",") + std::to_string(v);
        return s;
    }
    std::int32_t next(const std::string &call, std::int32_t fallback) {
        calls.push_back(call);
        auto &queue = results_[call.substr(0, call.find('('))];
        if (queue.empty()) return fallback;
        std::int32_t r = queue.front();
        queue.pop_front();
        return r;
    }
    std::map<std::string, std::deque<std::int32_t>> results_;
};

class FakeDeviceSource : public corvane::DeviceSource {
public:
    std::vector<std::string> present;
    int watchError = 0;
    Listener listener;

    std::vector<std::string> PresentUsbDevicePaths() override { return present; }
    int Watch(Listener l) override {
        if (watchError) return watchError;
        listener = std::move(l);
        return 0;
    }
    // Delivers an event now, from the caller's stack.
    void deliver(std::uint32_t code, const std::string &path) {
        listener(code, {corvane::DBT_DEVTYP_DEVICEINTERFACE, path});
    }
    // Delivers an event from the event loop, as the real sources do.
    void post(std::uint32_t code, const std::string &path) {
        QTimer::singleShot(0, [this, code, path] { deliver(code, path); });
    }
};

}  // namespace testsupport
