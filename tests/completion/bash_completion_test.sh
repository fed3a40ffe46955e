#!/usr/bin/env bash
# bash_completion_test.sh COMPLETIONS TOOLS EMULATOR: completes command lines
# through bash itself, with the built completion scripts (folder
# COMPLETIONS), the built tools (folder TOOLS) and two emulated controllers
# plugged onto a private bus for --serial and --path.
set -uo pipefail
completions=$(realpath "$1") tools=$(realpath "$2") emulator=$(realpath "$3")

work=$(mktemp -d)
emulators=()
cleanup() {
  if [ ${#emulators[@]} -gt 0 ]; then
    kill "${emulators[@]}" 2>/dev/null
    wait "${emulators[@]}" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two controllers on a bus of our own; each says "plugged" on stdout, into a
# FIFO held open here for reading.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkfifo "$work/said"
exec 3<>"$work/said"
for serial in SER-A1 SER-B2; do
  "$emulator" --fast --name "emu-$serial" --serial "$serial" >&3 &
  emulators+=($!)
done
for _ in "${emulators[@]}"; do
  read -r -t 20 -u 3 said && [[ $said == plugged* ]] || { echo "an emulator did not plug in" >&2; exit 1; }
done
bus=$XDG_RUNTIME_DIR/corvane/bus

mkdir "$work/files"
touch "$work/files/fw.mtp" "$work/files/notes.txt" "$work/files/with space.mtp"
cd "$work/files"

for program in corvane-cli corvane-mtp; do
  # shellcheck source=/dev/null
  source "$completions/$program" && complete -p "$program" >/dev/null || exit 1
done

failures=0
# check 'WORD...' 'EXPECTED...': completes the last word of the command line
# (words as bash splits them: "--wait=5" is "--wait" "=" "5"); the sorted
# candidates, one line each, must be EXPECTED.
check() {
  local -a words
  read -r -a words <<<"$1"
  [[ $1 == *" " ]] && words+=("")
  local program=${words[0]}
  COMP_WORDS=("$tools/$program" "${words[@]:1}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$(complete -p "$program" | sed -E 's/.* -F ([^ ]+) .*/\1/')"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [ "$got" != "$2" ]; then
    echo "FAILED: '$1' completed to '$got', expected '$2'" >&2
    failures=$((failures + 1))
  fi
}

check 'corvane-cli ' 'feed flash info list records start update verify'
check 'corvane-cli fl' 'flash'
check 'corvane-cli f' 'feed flash'
check 'corvane-cli --se' '--serial'
check 'corvane-cli -' '--all --allow-older --bootloader --dry-run --each --events --expect --failed --feed --feed-ca --feed-metadata --feed-refresh --feed-root --feed-state --feed-targets --help --isolate --json --log --no-record --operator --path --program-version --push --quiet --record --serial --since --station --summary --to --unsent --verbose --version --wait -V -a -e -h -j -n -p -q -s -v -w'
check 'corvane-cli -s ' 'SER-A1 SER-B2'
check 'corvane-cli --serial SER-B' 'SER-B2'
check 'corvane-cli --serial = ' 'SER-A1 SER-B2'
check 'corvane-cli --serial =' 'SER-A1 SER-B2'
check 'corvane-cli --serial NOPE' ''
check "corvane-cli --path " "$bus/emu-SER-A1.sock $bus/emu-SER-B2.sock"
check "corvane-cli -p $bus/emu-SER-B" "$bus/emu-SER-B2.sock"
check 'corvane-cli -s SER-A1 fl' 'flash'
check 'corvane-cli --wait = 5 l' 'list'
check 'corvane-cli -v flash ' 'fw.mtp notes.txt with space.mtp'
check 'corvane-cli flash fw' 'fw.mtp'
check 'corvane-cli list ' ''
check 'corvane-mtp ' 'feed info key-package keygen keys pack sign'
check 'corvane-mtp sign fw.mtp --key ' 'fw.mtp notes.txt with space.mtp'
check 'corvane-mtp --version ' ''
check 'corvane-mtp pack -o ' 'fw.mtp notes.txt with space.mtp'
check 'corvane-mtp --address ' ''
check 'corvane-mtp info n' 'notes.txt'
check 'corvane-mtp -- -' ''

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "every case completed as expected"
