#!/usr/bin/env bash
# Takes away what `cmake --install` wrote into PREFIX (default /usr/local):
# every file its list names, the udev rule and the station's unit outside
# the prefix included, then the folders the install made, each once empty,
# the deepest first. Run it as whoever installed (sudo for /usr/local).
#   scripts/uninstall.sh [PREFIX]
set -uo pipefail
prefix=${1:-/usr/local}
list=$prefix/share/corvane/installed-files
[ -f "$list" ] || {
  echo "uninstall: $list: no such file: nothing was installed there by cmake --install (a package goes with apt purge)" >&2
  exit 1
}
failed=0 dirs=()
while IFS= read -r line; do
  kind=${line%% *} path=${line#* }
  case $kind in
    file)
      if [ "$path" != "$list" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
        rm -f -- "$path" || { echo "uninstall: $path: cannot remove it" >&2; failed=1; }
      fi ;;
    dir) dirs+=("$path") ;;
    *) echo "uninstall: $list: a line that is neither 'file PATH' nor 'dir PATH': $line" >&2; failed=1 ;;
  esac
done <"$list"
rm -f -- "$list" || failed=1
for dir in "${dirs[@]}"; do
  # A folder something else has put a file into since stays, named.
  [ -d "$dir" ] && ! rmdir -- "$dir" 2>/dev/null && { echo "uninstall: $dir: not empty, so left" >&2; failed=1; }
done
[ $failed = 0 ] && echo "uninstall: removed what cmake --install wrote into $prefix"
exit $failed
