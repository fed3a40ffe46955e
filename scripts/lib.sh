# shellcheck shell=bash
# Shared pieces of the scripts that start processes. Sourced from the top
# of the tree, never run:  . scripts/lib.sh
# Sourcing it traps one cleanup on EXIT (and turns INT, TERM and HUP into an
# exit, so that it runs then too), before the script starts anything. The
# cleanup stops every process started with `start`, by its pid, newest first,
# and the case `check` runs, and removes the folder `make_work` made. Processes are started in a session
# of their own: Ctrl+C reaches the script only, which then stops them in
# order (the window before its X server), so that none of them dies first and
# the others complain.

pids=()      # what `start` started, oldest first
work=        # the run's temporary folder (make_work)
keep_work=0  # 1: the cleanup leaves the folder, and names it
check_job=   # the case that `check` runs now

# stop PID: asks it to end (SIGTERM), gives it 5 s, then kills it; reaps it.
# Until reaped, a child's pid cannot go to another process.
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

# stop_all: stops everything `start` started, newest first.
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  pids=()
}

cleanup() {
  set +e
  if [ -n "$check_job" ]; then kill -KILL -- "-$check_job" 2>/dev/null; wait "$check_job" 2>/dev/null; fi
  stop_all
  if [ -n "$work" ] && [ "$keep_work" = 1 ]; then
    echo "${0##*/}: kept $work" >&2
  elif [ -n "$work" ]; then
    rm -rf "$work"
  fi
  return 0
}
trap cleanup EXIT
trap 'echo >&2; echo "${0##*/}: stopped; cleaning up" >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# make_work: the run's temporary folder, in $work, removed at exit.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-${0##*/}.XXXXXX")
}

# start COMMAND...: runs it in the background in a session of its own and
# records its pid (the last in pids). Redirect the call to redirect it.
start() {
  setsid "$@" &
  pids+=($!)
}

# running PID: whether it still runs (and is not merely waiting to be reaped).
running() {
  local state
  state=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  state=${state##*) }
  [ "${state:0:1}" != Z ]
}

# await SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails saying WHAT did not come when SECONDS have passed. With "--while
# PID" first, fails at once when that process has ended.
await() {
  local pid='' i
  if [ "$1" = --while ]; then pid=$2; shift 2; fi
  local seconds=$1 what=$2
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    if [ -n "$pid" ] && ! running "$pid"; then
      echo "${0##*/}: $what did not come: the program ended" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "${0##*/}: $what did not come within $seconds s" >&2
  return 1
}

# start_emulator PROGRAM LOG [OPTION...]: plugs an emulated controller and
# waits (at most 10 s) for its "plugged" line; fails with its log if it
# ends or stays silent.
start_emulator() {
  local program=$1 log=$2 i
  shift 2
  start "$program" "$@" >"$log" 2>&1
  local pid=${pids[-1]}
  for ((i = 0; i < 100; i++)); do
    grep -q '^plugged' "$log" && return 0
    running "$pid" || break
    sleep 0.1
  done
  if running "$pid"; then
    echo "${0##*/}: the emulated controller did not plug in within 10 s; its log:" >&2
  else
    echo "${0##*/}: the emulated controller ended before plugging in; its log:" >&2
  fi
  tail -20 "$log" | sed 's/^/    /' >&2
  return 1
}

# start_xvfb WIDTHxHEIGHTxDEPTH [OPTION...]: starts a virtual X server (with
# those of Xvfb's options) and exports DISPLAY for it, once it has served a
# client. Xvfb picks the display itself (-displayfd with no number): the
# first one whose lock and sockets it can take, so a server beside it (of
# this user, another, or another root on the same machine, whose abstract
# socket names are shared) never has the same one, and the number it writes
# back is a display that is its own and ready. Needs make_work.
start_xvfb() {
  local displayfd number pid i
  for _ in 1 2; do
    exec {displayfd}<> <(:)
    start Xvfb -displayfd "$displayfd" -screen 0 "$1" -nolisten tcp "${@:2}" >"$work/xvfb.log" 2>&1
    pid=${pids[-1]}
    number=
    for ((i = 0; i < 100; i++)); do  # it writes the number once it is ready
      read -r -t 0.2 number <&"$displayfd" && break
      running "$pid" || break
    done
    exec {displayfd}<&-
    if [ -n "$number" ] && DISPLAY=":$number" xdotool getdisplaygeometry >/dev/null 2>&1; then
      export DISPLAY=":$number"
      xvfb_pid=$pid
      unset WAYLAND_DISPLAY
      return 0
    fi
    stop "$pid"
    unset 'pids[-1]'
  done
  echo "${0##*/}: no virtual X server (Xvfb) could be started" >&2
  [ -s "$work/xvfb.log" ] && sed 's/^/    /' "$work/xvfb.log" >&2
  return 1
}

# start_openbox: a window manager on the virtual screen, with its defaults
# (a settings file of its own, empty: Debian 13's openbox shows an error box
# for a file that is not XML at all, /dev/null among them). Needs make_work.
# Returns once it manages the screen (it has set the desktops on the root
# window): a window mapped while it is still starting can stay unmapped for
# good, never shown.
start_openbox() {
  local pid
  echo '<openbox_config xmlns="http://openbox.org/3.4/rc"/>' >"$work/openbox.xml"
  # Now and then, on a loaded machine, openbox ends as it starts; a second
  # one is started then, and a second end is a failure, with its words.
  for _ in 1 2; do
    start openbox --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1
    pid=${pids[-1]}
    # shellcheck disable=SC2016
    if await --while "$pid" 60 "the window manager (openbox)" \
      bash -c '[ "$(xdotool get_num_desktops 2>/dev/null)" -gt 0 ]' 2>"$work/openbox.await"; then
      return 0
    fi
    running "$pid" && break  # it runs and does not manage the screen: no second try
    stop "$pid"
    unset 'pids[-1]'
  done
  cat "$work/openbox.await" >&2
  if [ -n "${xvfb_pid:-}" ] && ! running "$xvfb_pid"; then
    echo "${0##*/}: the virtual X server (Xvfb, $DISPLAY) had ended before openbox took the screen; it said:" >&2
    sed 's/^/    /' "$work/xvfb.log" >&2
  fi
  echo "${0##*/}: what openbox said:" >&2
  sed 's/^/    /' "$work/openbox.log" >&2
  return 1
}

# check NAME COMMAND...: runs one case and says "ok   NAME (N s)" or
# "FAIL NAME (N s)", with its output only on failure; the cases go on either
# way. Counts in passed and failed. A case that ends in status 77 could not
# run here: "skip NAME: " and its output's last line, counted in skipped. With check_only set, only the cases whose
# name holds it run; after_check, when the script defines it, runs after each
# case. With check_bound set (seconds), each case runs in a subshell, in a
# process group of its own, and one that outlives the bound is stopped whole,
# as is the case at hand when the script is stopped; without, a case runs in
# the script itself, and what it starts (`start`) runs on until the script's
# cleanup.
passed=0 failed=0 skipped=0 check_bound=0 check_only=
check() {
  local name=$1 out started=$SECONDS status=0
  shift
  [[ -z "$check_only" || "$name" == *"$check_only"* ]] || return 0
  out=$(mktemp "${work:-${TMPDIR:-/tmp}}/check.XXXXXX")
  if [ "$check_bound" -gt 0 ]; then
    set -m
    ("$@") </dev/null >"$out" 2>&1 &
    check_job=$!
    set +m
    if ! timeout "$check_bound" tail --pid="$check_job" -f /dev/null; then
      echo "the case did not end within $check_bound s" >>"$out"
      kill -KILL -- "-$check_job" 2>/dev/null
    fi
    wait "$check_job" || status=$?
    check_job=
  else
    "$@" </dev/null >"$out" 2>&1 || status=$?
  fi
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "ok   $name ($((SECONDS - started)) s)"
  elif [ "$status" = 77 ]; then
    skipped=$((skipped + 1))
    echo "skip $name: $(tail -n 1 "$out")"
  else
    failed=$((failed + 1))
    echo "FAIL $name ($((SECONDS - started)) s)"
    sed 's/^/     /' "$out"
  fi
  rm -f "$out"
  if declare -F after_check >/dev/null; then after_check; fi
  return 0
}
