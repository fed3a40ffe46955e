#!/usr/bin/env bash
# cmake --install into a prefix of a user's own works whoever installed
# before: after an install as root, whose install_manifest.txt in the build
# folder is root's, a user's install into DIR ends with status 0 and writes
# nothing outside DIR but that manifest (every write traced with strace);
# scripts/uninstall.sh then leaves nothing of either install. Run by a user
# who may use sudo without a password, the root part goes through sudo and
# the user is that user, the build folder's owner; run as root, the user is
# nobody, and the build folder is theirs for the run (its inode alone), as a
# user's own is. Skipped (status 77), saying why, where neither can be.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
fail() { echo "install_test: $*" >&2; exit 1; }
skip() { echo "install_test: $*: skipped"; exit 77; }
if [ "$(id -u)" != 0 ]; then
  sudo -n true 2>/dev/null || skip "needs root, or sudo without a password (an install as root, then one as a user)"
  exec sudo -n bash "$0" "$@"
fi
command -v strace >/dev/null || fail "strace is not installed (scripts/setup.sh test)"
command -v setpriv >/dev/null || fail "setpriv is not installed (util-linux)"

here=$(mktemp -d)
owner=$(stat -c %u:%g "$build_dir")
if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  uid=$SUDO_UID gid=$SUDO_GID lend=no
else
  uid=$(id -u nobody) gid=$(id -g nobody) lend=yes
fi
cleanup() {
  [ "$lend" = yes ] && chown "$owner" "$build_dir"
  rm -rf "$here"
}
trap cleanup EXIT
trap "exit 143" TERM
trap "exit 130" INT  # the build folder goes back to its owner however the test ends
chmod 755 "$here"
as_user() { setpriv --reuid "$uid" --regid "$gid" --clear-groups env HOME="$here/user" "$@"; }

rm -f "$build_dir/install_manifest.txt"  # whoever installed last, the next is root
cmake --install "$build_dir" --prefix "$here/root-prefix" >"$here/root.log" 2>&1 ||
  fail "the install as root failed: $(tail -5 "$here/root.log")"
[ "$(stat -c %U "$build_dir/install_manifest.txt")" = root ] || fail "the root install left no manifest of root's"

mkdir -m 755 "$here/user"
chown "$uid:$gid" "$here/user"
[ "$lend" = yes ] && chown "$uid:$gid" "$build_dir"
as_user test -r "$build_dir/cmake_install.cmake" -a -w "$build_dir" ||
  skip "user $uid cannot reach $build_dir (a home only its owner enters?)"
dir=$here/user/prefix
# strace as root, its trace root's, of the user's install.
strace -f -qq -o "$here/trace" \
  -e trace=openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,symlink,symlinkat,link,linkat,chmod,fchmodat,truncate \
  setpriv --reuid "$uid" --regid "$gid" --clear-groups env HOME="$here/user" \
  cmake --install "$build_dir" --prefix "$dir" >"$here/user.log" 2>&1 ||
  fail "the install as a user after one as root failed: $(tail -5 "$here/user.log")"
# Every path the install wrote, made or removed (an open for writing, or a
# call that makes, renames or removes a name), taken from the trace.
python3 - "$here/trace" "$dir" "$build_dir/install_manifest.txt" >"$here/writes" 2>"$here/outside" <<'PY'
import re, sys
trace, prefix, manifest = sys.argv[1:]
call = re.compile(r'^\d+ +(\w+)\((.*)\) += (-?\d+)')
for line in open(trace):
    m = call.match(line)
    if not m or m.group(3).startswith('-'):
        continue  # a failed call wrote nothing
    name, args = m.group(1), m.group(2)
    paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    if name in ('open', 'openat'):
        if not re.search(r'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC', args):
            continue
        paths = paths[:1]
    elif name in ('symlink', 'symlinkat'):
        paths = paths[1:]  # the link made, not what it names
    for path in paths:
        print(name, path)
        if not (path == prefix or path.startswith(prefix + '/') or path == manifest or path in ('/dev/null', '/dev/tty')):
            print(name, path, file=sys.stderr)
PY
[ -s "$here/writes" ] || fail "strace saw no write at all: $(head -5 "$here/trace")"
[ ! -s "$here/outside" ] || fail "the user's install wrote outside $dir:
$(cat "$here/outside")"
[ -f "$dir/share/corvane/installed-files" ] || fail "the install kept no list of what it wrote"
grep -q "^file $dir/lib/udev/rules.d/70-tessaro-bootloader.rules$" "$dir/share/corvane/installed-files" ||
  fail "the udev rule is not under $dir: $(grep udev "$dir/share/corvane/installed-files")"

as_user bash "$source_dir/scripts/uninstall.sh" "$dir" >"$here/uninstall.log" 2>&1 ||
  fail "the user's uninstall failed: $(cat "$here/uninstall.log")"
[ ! -e "$dir" ] || fail "the uninstall left: $(find "$dir" | head -20)"
bash "$source_dir/scripts/uninstall.sh" "$here/root-prefix" >"$here/uninstall.log" 2>&1 ||
  fail "root's uninstall failed: $(cat "$here/uninstall.log")"
[ ! -e "$here/root-prefix" ] || fail "root's uninstall left: $(find "$here/root-prefix" | head -20)"
echo "install_test: a user's install after root's wrote $(wc -l <"$here/writes") paths, all in DIR or the manifest; both uninstalls left nothing"
