# shellcheck shell=bash
# The real-kernel suite's browser cases, sourced by tests/vm/suite.sh (which
# gives plug, unplug, node_of, fail, as, $work, $build, $tree): the flasher's
# page (build/web/site) in Debian's Chromium, headless, driven over the DevTools
# pipe by tests/web/browser.py, the controller granted by Chromium's managed
# policy, against corvane-emulator --usb-gadget.
#
# browser_setup (at the suite's top level, before the cases: what it starts
# is stopped by the suite's cleanup) makes a test key and a retired one,
# builds the page's copy from a key folder holding both and a revoked list
# naming the retired one, signs the files, publishes a feed beside the page
# (feed/, its root built into the page), serves the page on 127.0.0.1 and starts
# root's browser (--no-sandbox), which the cases share. The plugdev user
# flasher's (sandbox on) lives for its case alone: an idle Chromium beside
# the others slows them under full emulation.
# When chromium or the module is missing, browser_skip says why and every
# case is skipped with it (status 77).

browser_skip=
web_port=8734
web_url=http://127.0.0.1:$web_port/index.html
# The driver, copied where the plugdev user can read it: the tree may be
# under a home folder that only its owner may enter (/root).
driver=$work/browser.py
root=$work/root.sock  # root's browser

# page SOCKET REQUEST...: one request to that browser (tests/web/browser.py).
page() { python3 "$driver" "$@"; }

# started_line PID FILE WORD: waits for the line starting WORD in FILE, which
# the process PID writes; fails with FILE's lines when it ends first.
started_line() {
    timeout 60 grep -q -m1 "^$3" <(tail -n +1 -f --pid="$1" "$2") && return 0
    echo "suite: no '$3' line from $2:" >&2
    tail -n 20 "$2" >&2
    return 1
}

browser_setup() {
    if ! command -v chromium >/dev/null; then
        browser_skip="chromium is not installed (scripts/setup.sh test installs it)"
        return 0
    fi
    if [ ! -f "$build/web/site/corvane-flash.js" ]; then
        browser_skip="$build/web/site/corvane-flash.js is not built (the tree builds it where emscripten is)"
        return 0
    fi
    busybox ip link set lo up  # the VM's loopback, for the page's server
    # The packages case, before, purged the rule with its package: the tree's
    # goes back, for the plugdev user's browser.
    if [ ! -e "/etc/udev/rules.d/$rule" ]; then
        install -D -m 0644 "$tree/packaging/$rule" "/etc/udev/rules.d/$rule"
        udevadm control --reload-rules
    fi
    local signing=$work/signing keys=$work/web-keys
    mkdir -p "$signing" "$keys"
    install -m 0644 "$tree/tests/web/browser.py" "$driver"
    "$mtp_tool" keygen --no-passphrase "$signing/test" >/dev/null &&
        "$mtp_tool" keygen --no-passphrase "$signing/other" >/dev/null &&
        "$mtp_tool" keygen --no-passphrase "$signing/retired" >/dev/null || return 1
    cp "$signing/test.pub" "$signing/retired.pub" "$keys/"
    local hex=$tree/emulator/demo/tessaro-demo.hex
    "$mtp_tool" pack "$hex" -o "$work/revoked.mtp" --version 1.4.0 --board 1 --sign "$signing/retired.key" \
        >/dev/null || return 1
    "$mtp_tool" info --json "$work/revoked.mtp" | jq -r '.signatures[0].key_id' >"$keys/revoked" || return 1
    # The page as a vendor would host it, built from that key folder (the
    # retired key revoked) and the root of the feed beside it by the build's
    # own keys.js maker.
    cp -r "$build/web/site" "$work/web"
    feed_setup "$signing" "$hex" || return 1
    cmake -DKEYS="$keys" -DFEED_ROOT="$work/web/feed/metadata/1.root.json" -DOUT="$work/web/keys.js" \
        -P "$tree/web/keys.cmake" || return 1
    "$mtp_tool" pack "$hex" -o "$work/demo.mtp" --version 1.4.0 --board 1 --sign "$signing/test.key" >/dev/null &&
        "$mtp_tool" pack "$work/image.bin" -o "$work/image-signed.mtp" --version 1.5.0 --board 1 \
            --sign "$signing/test.key" >/dev/null &&
        "$mtp_tool" pack "$hex" -o "$work/untrusted.mtp" --version 1.4.0 --board 1 \
            --sign "$signing/other.key" >/dev/null &&
        "$mtp_tool" pack "$hex" -o "$work/board7.mtp" --version 1.4.0 --board 7 --sign "$signing/test.key" >/dev/null ||
        return 1
    # One byte changed: in the image (its CRC and digest then disagree) and
    # in the signature (the file is whole, the signature no longer holds).
    flip_byte "$work/demo.mtp" 200 "$work/image-byte.mtp"
    flip_byte "$work/demo.mtp" $(($(stat -c %s "$work/demo.mtp") - 10)) "$work/signature-byte.mtp"
    chmod -R a+rX "$work/web" "$work"/*.mtp

    # The controller granted to the page, from the server and from the file.
    mkdir -p /etc/chromium/policies/managed
    cat >/etc/chromium/policies/managed/corvane-vm.json <<EOF
{"WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": 1241, "product_id": 32802}],
  "urls": ["http://127.0.0.1:$web_port", "file://"]}]}
EOF
    start python3 -u -m http.server --bind 127.0.0.1 --directory "$work/web" "$web_port" >"$work/http.log" 2>&1
    started_line "${pids[-1]}" "$work/http.log" Serving || return 1

    start python3 "$driver" serve "$root" "$work/root-profile" \
        >"$work/root-browser.out" 2>"$work/root-browser.log"
    started_line "${pids[-1]}" "$work/root-browser.out" ready || return 1
}

# feed_setup SIGNING HEX: the vendor's feed in the page's folder (web/feed):
# for board 1 an older release and the demo at 1.4.0, the newest; for board
# 7 a newer one still, which a board 1 controller is never offered.
feed_setup() {
    local role feed=$work/web/feed
    for role in root targets snapshot timestamp; do
        "$mtp_tool" keygen --no-passphrase "$1/feed-$role" >/dev/null || return 1
    done
    local sign=(--targets-key "$1/feed-targets.key" --snapshot-key "$1/feed-snapshot.key"
        --timestamp-key "$1/feed-timestamp.key")
    "$mtp_tool" pack "$work/image.bin" -o "$work/feed-1.3.0.mtp" --version 1.3.0 --board 1 --sign "$1/test.key" \
        >/dev/null &&
        "$mtp_tool" pack "$2" -o "$work/feed-1.4.0.mtp" --version 1.4.0 --board 1 --sign "$1/test.key" >/dev/null &&
        "$mtp_tool" pack "$work/image.bin" -o "$work/feed-board7.mtp" --version 1.6.0 --board 7 \
            --sign "$1/test.key" >/dev/null || return 1
    "$mtp_tool" feed create "$feed" -q --root-key "$1/feed-root.key" --targets-key "$1/feed-targets.pub" \
        --snapshot-key "$1/feed-snapshot.pub" --timestamp-key "$1/feed-timestamp.pub" || return 1
    local file
    for file in feed-1.3.0 feed-1.4.0 feed-board7; do
        "$mtp_tool" feed add "$feed" "$work/$file.mtp" -q "${sign[@]}" || return 1
    done
}

# flip_byte FILE OFFSET OUT: OUT is FILE with the byte at OFFSET inverted.
flip_byte() {
    cp "$1" "$3"
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((255 - byte)))" | dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}

# browser_case FUNCTION: runs the case, or says why it cannot run.
browser_case() {
    if [ -n "$browser_skip" ]; then
        echo "$browser_skip"
        return 77
    fi
    local status=0
    "$@" || status=$?
    [ "$status" = 0 ] || [ "$status" = 77 ] || browser_logs
    return "$status"
}

# On failure a case shows what the browsers said.
browser_logs() {
    echo "--- root's browser:"
    grep -v ':INFO:\|^\[.*:VERBOSE' "$work/root-browser.log" | tail -n 30
    echo "--- flasher's browser:"
    grep -v ':INFO:\|^\[.*:VERBOSE' "$work/flasher-browser.log" 2>/dev/null | tail -n 15
    return 1
}

# open_page SOCKET URL: loads the page afresh, waits until it is ready.
open_page() {
    page "$1" open "$2" >/dev/null || return 1
    local state
    state=$(page "$1" wait page ready no-webhid no-module no-keys) || return 1
    [ "$state" = ready ] || fail "the page is $state: $(text_of "$1" page-message)"
}

text_of() { page "$1" eval "document.getElementById('$2').textContent"; }

# shows SOCKET ID TEXT: the page's #ID says TEXT.
shows() {
    local got
    got=$(text_of "$1" "$2")
    [ "$got" = "$3" ] || fail "#$2 says '$got', not '$3'"
}

# choose SOCKET FILE: opens FILE in the page; prints the file section's state
# once the check has come (the number of checks grows by one: the same file
# chosen again is checked again).
choose() {
    local checks
    checks=$(page "$1" eval "document.getElementById('file').getAttribute('data-checks') || '0'") || return 1
    page "$1" file file-input "$2" >/dev/null || return 1
    page "$1" until file "n.getAttribute('data-checks') === '$((checks + 1))' &&
        ['accepted', 'refused'].includes(n.getAttribute('data-state'))" || return 1
}

# device_ready SOCKET: waits for the page to have read a controller.
device_ready() {
    local state
    state=$(page "$1" wait device ready failed) || return 1
    [ "$state" = ready ] || fail "the controller's section is $state: $(text_of "$1" device-message)"
}

# flash_in_page SOCKET: clicks Flash; prints the flash section's end state.
flash_in_page() {
    page "$1" eval "document.getElementById('flash-button').click()" >/dev/null || return 1
    page "$1" --timeout 120 wait flash flashed failed
}

# page_flashes SOCKET SERIAL FILE: the page, already showing the controller
# SERIAL, flashes FILE; the controller's flash then holds the demo and the
# controller, started, has left.
page_flashes() {
    local state
    device_ready "$1" || return 1
    state=$(choose "$1" "$3") || return 1
    [ "$state" = accepted ] || fail "$3 was refused: $(text_of "$1" file-message)" || return 1
    state=$(flash_in_page "$1") || return 1
    echo "flash: $state: $(text_of "$1" flash-message)"
    [ "$state" = flashed ] || fail "the flash failed: $(text_of "$1" flash-leaves)" || return 1
    holds_demo "$2" || return 1
    page "$1" wait device started >/dev/null || fail "the page does not say the controller started"
}

# ---- the cases

# From the server and from the file: the controller plugged before the page
# loads shows at once, with what WebHID gives of it; the signed demo is
# checked (version, board, digest, signer) and flashed.
case_browser_flashes_the_demo() {
    local origin url serial sha key
    sha=$(sha256sum "$work/demo.bin" | cut -d' ' -f1)
    key=$("$mtp_tool" info --json "$work/demo.mtp" | jq -r '.signatures[0].key_id')
    for origin in http file; do
        url=$web_url serial=WEBHTTP
        [ "$origin" = http ] || url=file://$work/web/index.html serial=WEBFILE
        plug "$serial" || return 1
        open_page "$root" "$url" || return 1
        device_ready "$root" || return 1
        echo "$origin: $(text_of "$root" device-facts)"
        shows "$root" device-board 1 && shows "$root" device-protocol 2 || return 1
        [ -n "$(text_of "$root" device-name)" ] || fail "$origin: the controller has no name" || return 1
        choose "$root" "$work/demo.mtp" >/dev/null || return 1
        echo "$origin: $(text_of "$root" file-facts)"
        shows "$root" file-version 1.4.0 && shows "$root" file-sha256 "$sha" || return 1
        text_of "$root" file-signers | grep -q "$key" || fail "$origin: the signer $key is not shown" || return 1
        page_flashes "$root" "$serial" "$work/demo.mtp" || return 1
        unplug "$serial"
    done
}

# The newest firmware for the controller, from the feed beside the page:
# the demo (1.4.0 for board 1, not the older 1.3.0 nor board 7's 1.6.0),
# checked by the feed's metadata and as an opened file, then flashed.
case_browser_flashes_the_newest_from_its_feed() {
    local state
    plug WEBFEED || return 1
    open_page "$root" "$web_url" && device_ready "$root" || return 1
    [ "$(page "$root" eval "document.getElementById('feed-button').hidden")" = false ] ||
        fail "the page built with a feed root offers no feed" || return 1
    page "$root" eval "document.getElementById('feed-button').click()" >/dev/null || return 1
    state=$(page "$root" --timeout 60 wait file accepted refused up-to-date) || return 1
    echo "feed: $state: $(text_of "$root" file-message) / $(text_of "$root" file-facts)"
    [ "$state" = accepted ] || fail "the feed's newest was not accepted" || return 1
    shows "$root" file-version 1.4.0 && shows "$root" file-board 1 || return 1
    state=$(flash_in_page "$root") || return 1
    echo "flash: $state: $(text_of "$root" flash-message)"
    [ "$state" = flashed ] || fail "the flash failed: $(text_of "$root" flash-leaves)" || return 1
    holds_demo WEBFEED || return 1
    page "$root" wait device started >/dev/null || fail "the page does not say the controller started" || return 1
    # What the page now trusts of the feed, kept in the browser by feed.
    page "$root" eval "Object.keys(localStorage).filter(k => k.startsWith('corvane-feed ')).length" |
        grep -qx 4 || fail "the page keeps no trusted metadata of its feed" || return 1
    unplug WEBFEED
}

# What the page refuses: the file (untrusted, one byte changed in the image
# or in its signature) when it is checked, the wrong board when flashing;
# the controller's flash is untouched. Each file is chosen twice: the same
# file chosen again is checked again.
case_browser_refuses_and_leaves_the_flash() {
    plug WEBREFUSE || return 1
    open_page "$root" "$web_url" && device_ready "$root" || return 1
    local before file want state reason
    before=$(sha256sum <"$work/WEBREFUSE.flash")
    while read -r file want; do
        for _ in 1 2; do
            state=$(choose "$root" "$work/$file") || return 1
            reason=$(page "$root" eval "document.getElementById('file').getAttribute('data-reason')")
            echo "$file: $state ($reason): $(text_of "$root" file-message)"
            [ "$state" = refused ] || fail "$file was not refused" || return 1
            [ "$want" = any ] || [ "$reason" = "$want" ] || fail "$file: refused as $reason, not $want" || return 1
            [ -n "$(text_of "$root" file-message)" ] || fail "$file: refused without a sentence" || return 1
            [ "$(page "$root" eval "document.getElementById('flash-button').disabled")" = true ] ||
                fail "$file: Flash can be clicked" || return 1
        done
    done <<'EOF'
untrusted.mtp untrusted
revoked.mtp untrusted
image-byte.mtp any
signature-byte.mtp bad-signature
EOF
    # Signed by the revoked key alone: the page's reason is the tools' for
    # the same key folder, which names the list by its path.
    local tools_says page_says
    tools_says=$(CORVANE_TRUSTED_KEYS=$work/web-keys "$mtp_tool" info "$work/revoked.mtp" 2>&1 >/dev/null |
        sed -n "s|.*REFUSED (untrusted): $work/revoked.mtp: \(.*\) is revoked by .*|\1|p")
    choose "$root" "$work/revoked.mtp" >/dev/null || return 1
    page_says=$(text_of "$root" file-message)
    [ -n "$tools_says" ] && grep -qF "$tools_says is revoked by" <<<"$page_says" ||
        fail "revoked.mtp: the page says '$page_says', the tools '$tools_says'" || return 1
    state=$(choose "$root" "$work/board7.mtp") || return 1
    # A file for another board is refused at the flash, the controller's board known then.
    [ "$state" = accepted ] || fail "board7.mtp: $state at the check" || return 1
    state=$(flash_in_page "$root") || return 1
    reason=$(page "$root" eval "document.getElementById('flash').getAttribute('data-reason')")
    echo "board7.mtp: $state ($reason): $(text_of "$root" flash-message)"
    [ "$state" = failed ] && [ "$reason" = wrong-board ] ||
        fail "board 7 on board 1: $state ($reason), not refused as wrong-board" || return 1
    [ "$(sha256sum <"$work/WEBREFUSE.flash")" = "$before" ] || fail "the flash changed"
}

# Unplugged once the page shows programming under way: the page names it
# and what it leaves; plugged back in, the controller is picked up by itself
# (the connect event) and the next flash holds the image. The controller
# stops taking reports for 2.5 s mid-program (the emulator's pause), so the
# unplug lands in the program stage however fast the browser goes.
case_browser_unplug_mid_program_then_flash() {
    open_page "$root" "$web_url" || return 1
    plug WEBUNPLUG dummy_udc.0 --fault pause@60 || return 1
    device_ready "$root" || return 1
    local state reason leaves
    state=$(choose "$root" "$work/image-signed.mtp") || return 1
    [ "$state" = accepted ] || fail "image-signed.mtp: $state: $(text_of "$root" file-message)" || return 1
    page "$root" eval "document.getElementById('flash-button').click()" >/dev/null || return 1
    page "$root" until progress "n.getAttribute('data-stage') === 'program' && +n.getAttribute('data-done') > 0" ||
        return 1
    unplug WEBUNPLUG
    state=$(page "$root" wait flash flashed failed) || return 1
    reason=$(page "$root" eval "document.getElementById('flash').getAttribute('data-reason')")
    leaves=$(text_of "$root" flash-leaves)
    echo "after the unplug at page $(page "$root" eval "(p => p.dataset.done + ' of ' + p.dataset.total)(
        document.getElementById('progress'))"): $state ($reason): $(text_of "$root" flash-message) / $leaves"
    [ "$state" = failed ] && [ "$reason" = gone ] || fail "the unplug is not named as gone" || return 1
    grep -q "erased.*flash it again" <<<"$leaves" || fail "the page does not say what the unplug leaves" || return 1
    [ "$(page "$root" eval "document.getElementById('stage-program').getAttribute('data-state')")" = failed ] ||
        fail "the program lamp does not show the failure" || return 1
    page "$root" wait device gone >/dev/null || return 1
    plug WEBUNPLUG || return 1
    device_ready "$root" || return 1
    state=$(flash_in_page "$root") || return 1
    [ "$state" = flashed ] || fail "the flash after the re-plug: $state: $(text_of "$root" flash-message)" || return 1
    holds_image WEBUNPLUG
}

# renderer_of USER: the pid of one of USER's Chromium renderers.
renderer_of() {
    local uid p
    uid=$(id -u "$1")
    for p in /proc/[0-9]*; do
        [ "$(stat -c %u "$p" 2>/dev/null)" = "$uid" ] || continue
        tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q -- '--type=renderer' && { echo "${p#/proc/}"; return 0; }
    done
    return 1
}

# The plugdev user's own Chromium, its sandbox on: its renderers run under
# seccomp, as that user, and flash the demo.
case_browser_plugdev_user_sandboxed() {
    local sock=$work/flasher/browser.sock renderer browser
    # Root's page leaves the controller to this one: it would open it too on
    # its arrival, and take the VM's CPUs from a flash that must answer
    # within the reply timeout.
    page "$root" open about:blank >/dev/null || return 1
    mkdir -p "$work/flasher"
    chown flasher:flasher "$work/flasher"
    setsid setpriv --reuid=flasher --regid=flasher --init-groups env -u XDG_RUNTIME_DIR HOME="$work/flasher" \
        python3 "$driver" serve "$sock" "$work/flasher/profile" \
        >"$work/flasher-browser.out" 2>"$work/flasher-browser.log" &
    browser=$!
    # shellcheck disable=SC2064  # its pid, now
    trap "stop $browser" EXIT
    started_line "$browser" "$work/flasher-browser.out" ready || return 1
    plug WEBUSER || return 1
    open_page "$sock" "$web_url" || return 1
    renderer=$(renderer_of flasher)
    [ -n "$renderer" ] || fail "no renderer of flasher's Chromium" || return 1
    ! grep -qa -- --no-sandbox "/proc/$renderer/cmdline" || fail "flasher's Chromium runs without its sandbox" ||
        return 1
    grep -q '^Seccomp:[[:space:]]*2' "/proc/$renderer/status" || fail "the renderer is not under seccomp" || return 1
    page_flashes "$sock" WEBUSER "$work/demo.mtp"
}

# now_ms: the clock in milliseconds.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A figure, not a test (scripts/bench.sh --vm runs it): in the same boot,
# the same file, the same controller's pace, corvane-cli flash, then the
# page's Flash (from the click to the page's "flashed", by the page's
# clock), three times in turn; each pair's times, and the median of the
# ratios, which the browser flasher means to keep within 1.25, go to
# $work/browser-bench.txt for the suite to print. Under full emulation the
# figures move with the machine's load. It fails only when a flash fails.
bench_browser_flash_against_the_cli() {
    local round t0 cli_ms in_page stages ratios=()
    : >"$work/browser-bench.txt"
    for round in 1 2 3; do
        plug "WEBCLI$round" || return 1
        t0=$(now_ms)
        CORVANE_TRUSTED_KEYS=$work/web-keys "$cli" flash --no-record "$work/demo.mtp" >/dev/null ||
            fail "corvane-cli flash failed" || return 1
        cli_ms=$(($(now_ms) - t0))
        holds_demo "WEBCLI$round" || return 1
        plug "WEBPAGE$round" dummy_udc.1 || return 1
        open_page "$root" "$web_url" && device_ready "$root" || return 1
        [ "$(choose "$root" "$work/demo.mtp")" = accepted ] || fail "demo.mtp was refused" || return 1
        [ "$(flash_in_page "$root")" = flashed ] || fail "the page's flash failed" || return 1
        # The flash as the user sees it, by the page's own clock (from the
        # click to the result); the driver's requests around it are the test's.
        in_page=$(page "$root" eval "document.getElementById('flash').getAttribute('data-ms')")
        stages=$(page "$root" eval "['erase', 'program', 'verify', 'start'].map(s =>
            s + ' ' + document.getElementById('stage-' + s).getAttribute('data-ms')).join(', ')")
        holds_demo "WEBPAGE$round" || return 1
        ratios+=("$(awk -v p="$in_page" -v c="$cli_ms" 'BEGIN { printf "%.2f", p / c }')")
        echo "browser flash, round $round: corvane-cli flash $cli_ms ms, the page $in_page ms ($stages):" \
            "ratio ${ratios[-1]}" >>"$work/browser-bench.txt"
    done
    echo "browser flash: the page's time over corvane-cli flash's, median of 3: $(printf '%s\n' "${ratios[@]}" |
        sort -n | sed -n 2p) (target 1.25)" >>"$work/browser-bench.txt"
}
