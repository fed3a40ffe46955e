#pragma once
// An X server of the test's own (Xvfb), and a user's hands on it: find a
// shown window by its title, focus it, press keys, click its close box.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class VirtualDisplay {
public:
    VirtualDisplay();  // throws when no X server could be started
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    const std::string &name() const { return name_; }  // ":N", for DISPLAY

    // A shown window whose title is exactly `title`, once there is one.
    std::optional<std::uint32_t> awaitWindow(const std::string &title, int boundMs = 20000) const;
    // True once no window with that title is shown.
    bool awaitNoWindow(const std::string &title, int boundMs = 20000) const;
    // Keyboard focus to the window, then these keys (xdotool's names).
    void type(std::uint32_t window, const std::string &keys) const;
    // Keyboard focus to the window, once it holds it, this text typed as a
    // user types it; false when the window never took the keyboard.
    bool typeText(std::uint32_t window, const std::string &text) const;
    // A window's property of 32-bit values; empty when it has none.
    std::vector<std::uint32_t> property(std::uint32_t window, const char *name) const;
    // What a window manager sends when the user clicks the close box.
    void clickCloseBox(std::uint32_t window) const;

private:
    std::string xdotool(const std::string &arguments) const;
    std::string search(const std::string &title) const;
    bool until(int boundMs, const std::function<bool()> &done) const;
    pid_t server_ = -1;
    std::string name_;
};

}  // namespace testsupport
