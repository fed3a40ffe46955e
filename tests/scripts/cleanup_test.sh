#!/usr/bin/env bash
# The scripts that start processes, each made to fail at a step while its
# processes run (or stopped by Ctrl+C): each must end non-zero and leave
# nothing of its run behind, no process and no temporary folder.
#   cleanup_test.sh SOURCE_DIR WINDOW EMULATOR DEMO_MTP
# The scripts run from a copy of scripts/ beside the built programs, with
# building and installing stubbed out, and with commands of a shim folder
# first on PATH: xdotool fails (or sends Ctrl+C) when the window is to be
# driven; for package-check.sh, dpkg and apt pretend, and purging fails.
# Whatever a run starts carries a mark in its environment, so what it left
# is found in /proc whatever its name.
set -uo pipefail
source_dir=$1 window=$2 emulator=$3 demo=$4

here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
xdotool=$(command -v xdotool) || { echo "cleanup_test: xdotool is not installed" >&2; exit 1; }

# marked MARK: "PID PROGRAM" of every process whose environment carries MARK.
marked() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "CLEANUP_TEST_MARK=$1" || continue
    pid=${f#/proc/}
    pid=${pid%/environ}
    echo "$pid $(basename "$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | head -1)")"
  done
}

# The tree the scripts run in: scripts/ copied, build/ of links to the programs.
tree=$here/tree
mkdir -p "$tree"/scripts "$tree"/build/{app,emulator,demo,packages}
cp "$source_dir"/scripts/{lib,run,screenshot,package-check}.sh "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/build.sh"
cp "$tree/scripts/build.sh" "$tree/scripts/setup.sh"
chmod +x "$tree"/scripts/*.sh
ln -s "$window" "$tree/build/app/corvane"
ln -s "$demo" "$tree/build/demo/tessaro-demo.mtp"
touch "$tree/build/packages/corvane_1.0_amd64.deb"

shims=$here/shims
mkdir "$shims"
shim() {  # shim NAME BODY: a command NAME on the shims' PATH
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$shims/$1"
  chmod +x "$shims/$1"
}
# What runs at the moment of the failure, for the case to check it had started.
snapshot="$(declare -f marked); marked \"\$CLEANUP_TEST_MARK\" >>\"$here/seen\""
shim xdotool "case \$CLEANUP_TEST_MODE:\$1 in
  none:* | pipe:*) ;;
  *:windowfocus | *:windowactivate | *:key)
    $snapshot
    if [ \"\$CLEANUP_TEST_MODE\" = interrupt ]; then kill -INT \"\$PPID\"; exit 0; fi
    echo 'xdotool: made to fail' >&2; exit 1 ;;
esac
exec $xdotool \"\$@\""
command -v openbox >/dev/null || shim openbox 'exec -a openbox sleep 600'
# package-check.sh: as root, with one package that apt pretends to install.
entry=$here/applications/corvane.desktop
mkdir "$here/applications"
printf '[Desktop Entry]\nExec=%s\n' "$window" >"$entry"
shim id 'echo 0'
shim dpkg-deb 'echo corvane'
shim dpkg-query 'case "$*" in *Version*) echo 1.0 ;; *) exit 1 ;; esac'
shim dpkg "case \$2 in corvane) echo $entry ;; corvane-emulator) echo $emulator ;; esac"
shim apt-get "case \$* in *purge*) $snapshot; echo 'apt-get: made to fail' >&2; exit 1 ;; esac"
shim corvane-mtp 'exit 0'
for tool in corvane-cli cc cmake man; do shim "$tool" "echo '$tool: made to fail' >&2; exit 1"; done

failures=0
# Each script bounds each of its own waits, and ends when one runs out; a
# loaded machine makes a run slower, not endless. This bound is for a script
# that hangs: far past the sum of those waits, never reached by a slow run.
hung=900
# run_case NAME SCRIPT MODE EMULATOR STATUS SEEN [SAYS [ATTEMPT]]: runs SCRIPT with
# xdotool failing (MODE fail), sending Ctrl+C (interrupt) or working (none,
# pipe);
# it must end with STATUS (any failure for "fail"), having had the programs
# SEEN running at the failure, say SAYS, and leave none of its processes or
# folders.
run_case() {
  local name=$1 script=$2 mode=$3 emulator_program=$4 want=$5 seen=$6 says=${7:-}
  local attempt=${8:-1} again='' mark="$$-$RANDOM$RANDOM" tmp="$here/tmp" status problems=() p left
  rm -rf "$tmp" "$here/seen" "$tree/build/run"
  mkdir "$tmp"
  ln -sfn "$emulator_program" "$tree/build/emulator/corvane-emulator"
  # Ctrl+C reaches a script only if it was not started ignoring it.
  # shellcheck disable=SC2016
  # With MODE pipe, its output goes to a reader that leaves after a line.
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$shims:$PATH" TMPDIR="$tmp" \
    CLEANUP_TEST_MARK="$mark" CLEANUP_TEST_MODE="$mode" \
    timeout -s TERM "$hung" perl -e '$SIG{INT} = $SIG{PIPE} = "DEFAULT"; exec @ARGV' "$tree/scripts/$script" \
    2>&1 | if [ "$mode" = pipe ]; then head -1; else cat; fi >"$here/out"
  status=${PIPESTATUS[0]}
  [ "$status" -ne 124 ] || problems+=("it hung: it did not end within $hung s")
  if [ "$want" = fail ]; then
    [ "$status" -ne 0 ] || problems+=("it ended with status 0")
  else
    [ "$status" -eq "$want" ] || problems+=("it ended with status $status, not $want")
  fi
  [ -z "$says" ] || grep -qF "$says" "$here/out" || problems+=("it did not say \"$says\"")
  for p in $seen; do
    grep -q " $p\$" "$here/seen" 2>/dev/null || problems+=("$p was not running at the failure")
  done
  # An X server that turns a connection away now and then (seen on loaded
  # machines, with no script involved) fails the run early; once more then.
  if [ ${#problems[@]} -gt 0 ] && [ "$attempt" -eq 1 ] && grep -q 'no display could be opened' "$here/out"; then
    problems=()
    again=yes
  fi
  p=$(marked "$mark")
  if [ -n "$p" ]; then
    problems+=("left running: $(tr '\n' ' ' <<<"$p")")
    mapfile -t left < <(cut -d' ' -f1 <<<"$p")
    kill -KILL "${left[@]}" 2>/dev/null   # not to leave them to the next test
  fi
  p=$(ls -A "$tmp")
  [ -z "$p" ] || problems+=("left in TMPDIR: $(tr '\n' ' ' <<<"$p")")
  if [ ${#problems[@]} -eq 0 ] && [ -n "$again" ]; then
    echo "note $name: the window could not connect to its X server; once more"
    run_case "$name" "$script" "$mode" "$emulator_program" "$want" "$seen" "$says" 2
  elif [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    printf '     %s\n' "${problems[@]}"
    echo "     its output:"
    sed 's/^/       /' "$here/out"
  fi
}

# An emulator that never plugs in, and one whose flash loses a bit.
shim broken-emulator "$snapshot; echo 'corvane-emulator: made to fail' >&2; exit 1"
shim faulty-emulator "exec $emulator --fault bitflip@100 \"\$@\""

run_case "run.sh with no display: driving the window fails" \
  run.sh fail "$emulator" fail "Xvfb corvane-emulator corvane"
run_case "run.sh with no display: Ctrl+C while the window runs" \
  run.sh interrupt "$emulator" 130 "Xvfb corvane-emulator corvane"
run_case "run.sh with no display: the emulator does not plug in" \
  run.sh fail "$shims/broken-emulator" fail "Xvfb"
run_case "run.sh with no display: the flash fails verification" \
  run.sh none "$shims/faulty-emulator" 1 "" 'the flash failed: the window answered in a box captioned "corvane"'
run_case "run.sh with no display: the reader of its output goes away" \
  run.sh pipe "$emulator" 141 ""
run_case "screenshot.sh: driving the window fails" \
  screenshot.sh fail "$emulator" fail "Xvfb openbox corvane-emulator corvane"
run_case "package-check.sh: purging fails" \
  package-check.sh fail "$emulator" fail "corvane-emulator Xvfb corvane"

[ "$failures" -eq 0 ]
