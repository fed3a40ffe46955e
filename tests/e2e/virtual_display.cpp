/*
 * Starts an Xvfb child process and drives it in two ways: short shell runs of xdotool search,
 * focus and type, while direct XCB connections watch events, read properties and send messages.
 * Both ways reach the server through name_, so the constructor must learn the display number
 * before anything else can work. The waiting calls share until(), which repeats a question after X
 * events until the answer is yes or a time bound passes. XCB connections are opened and closed
 * within a single call, so none is kept between calls.
 */
#include "virtual_display.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace testsupport {

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    server_ = ::fork();
    if (server_ == 0) {
        ::close(fds[0]);
        // The write end of the pipe stays open across exec, so passing its number is enough for
        // the server to report through it.
        const std::string fd = std::to_string(fds[1]);
        std::freopen("/dev/null", "w", stderr);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the display number it chose once it accepts clients.
    std::string number;
    // The 20 seconds apply to each byte, not to the whole number. The parent has closed its own
    // copy of the write end, so a child that exits early, for instance because exec failed, gives
    // end of file at once instead of a full wait.
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    // kill() with -1 would signal every process the user may reach, hence the test for a real
    // child. Waiting after SIGTERM reaps the child, so the server is gone when the destructor
    // returns.
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

std::string VirtualDisplay::xdotool(const std::string &arguments) const {
    // The shell parses this string, so quoting is up to the caller. Errors show only as empty
    // output, because stderr and the exit status are dropped.
    const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " 2>/dev/null";
    std::string out;
    if (std::FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::string VirtualDisplay::search(const std::string &title) const {
    // The name is a pattern to xdotool; the anchors keep "Open" from also matching "Open File".
    // The output is one window id per line, and empty when nothing matches.
    return xdotool("search --onlyvisible --name '^" + title + "$'");
}

// Asks `done` again whenever a top-level window is created, mapped, unmapped,
// destroyed or renamed, until it says yes or the bound has passed.
bool VirtualDisplay::until(int boundMs, const std::function<bool()> &done) const {
    xcb_connection_t *x = ::xcb_connect(name_.c_str(), nullptr);
    const xcb_window_t root = ::xcb_setup_roots_iterator(::xcb_get_setup(x)).data->root;
    const std::uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const std::uint32_t windowEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Checked, so that no event can slip by between this and the first question.
    std::free(::xcb_request_check(x, ::xcb_change_window_attributes_checked(x, root, XCB_CW_EVENT_MASK, &rootEvents)));
    // The bound covers the whole wait: the time left is worked out anew in each round, so a stream
    // of events cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    bool answered = false;
    // Asked before the first poll, so a condition that already holds returns without waiting for
    // an event.
    while (!(answered = done())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{::xcb_get_file_descriptor(x), POLLIN, 0};
        if (left.count() <= 0 || ::xcb_connection_has_error(x) || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        // Takes the queued events before asking again, so a burst of them costs one question, not
        // one for each event.
        while (xcb_generic_event_t *event = ::xcb_poll_for_event(x)) {
            // The top bit marks events made by SendEvent. Masking it lets 0x90 count as 0x10,
            // which is XCB_CREATE_NOTIFY.
            if ((event->response_type & 0x7F) == XCB_CREATE_NOTIFY) {  // a title may come after the window
                const auto *created = reinterpret_cast<const xcb_create_notify_event_t *>(event);
                ::xcb_change_window_attributes(x, created->window, XCB_CW_EVENT_MASK, &windowEvents);
            }
            std::free(event);
        }
        ::xcb_flush(x);
    }
    ::xcb_disconnect(x);
    return answered;
}

std::optional<std::uint32_t> VirtualDisplay::awaitWindow(const std::string &title, int boundMs) const {
    std::string found;
    // The lambda stores its last search in found, so the id parsed below comes from the same
    // answer that ended the wait.
    if (!until(boundMs, [&] { return !(found = search(title)).empty(); })) return std::nullopt;
    // stoul stops at the first character that is no digit, so with several matches, one per line,
    // the first id is returned.
    return static_cast<std::uint32_t>(std::stoul(found));
}

bool VirtualDisplay::awaitNoWindow(const std::string &title, int boundMs) const {
    return until(boundMs, [&] { return search(title).empty(); });
}

void VirtualDisplay::type(std::uint32_t window, const std::string &keys) const {
    xdotool("windowfocus --sync " + std::to_string(window));
    xdotool("key " + keys);
}

bool VirtualDisplay::typeText(std::uint32_t window, const std::string &text) const {
    // A window just shown may take the keyboard only a little later: what
    // is typed before that goes elsewhere.
    const std::string id = std::to_string(window);
    xdotool("windowfocus --sync " + id);
    // xdotool prints the id with a newline, so the newline belongs to the comparison.
    if (!until(20000, [&] { return xdotool("getwindowfocus") == id + "\n"; })) return false;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes in the shell, so it closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    xdotool("type --delay 5 " + quoted + "'");
    return true;
}

namespace {

xcb_atom_t atom(xcb_connection_t *x, const char *name) {
    // The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE here
    // means that the request itself failed.
    xcb_intern_atom_reply_t *reply =
        ::xcb_intern_atom_reply(x, ::xcb_intern_atom(x, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

std::vector<std::uint32_t> VirtualDisplay::property(std::uint32_t window, const char *name) const {
    xcb_connection_t *x = ::xcb_connect(name_.c_str(), nullptr);
    std::vector<std::uint32_t> values;
    // The length counts units of 32 bits, so at most 64 values come back.
    const xcb_get_property_cookie_t asked =
        ::xcb_get_property(x, 0, window, atom(x, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
    if (xcb_get_property_reply_t *reply = ::xcb_get_property_reply(x, asked, nullptr)) {
        // Properties stored in units of 8 or 16 bits are left out and give an empty result.
        if (reply->format == 32) {
            const auto *at = static_cast<const std::uint32_t *>(::xcb_get_property_value(reply));
            // The length is in bytes: 12 bytes make 3 values.
            values.assign(at, at + ::xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    ::xcb_disconnect(x);
    return values;
}

void VirtualDisplay::clickCloseBox(std::uint32_t window) const {
    xcb_connection_t *x = ::xcb_connect(name_.c_str(), nullptr);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(x, "WM_PROTOCOLS");
    // This asks the client to close and destroys nothing itself. As the event is sent with an
    // empty mask, the server delivers it to the client that created the window.
    event.data.data32[0] = atom(x, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has taken the request before we hang up.
    const xcb_void_cookie_t sent =
        ::xcb_send_event_checked(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    std::free(::xcb_request_check(x, sent));
    ::xcb_disconnect(x);
}

}  // namespace testsupport
