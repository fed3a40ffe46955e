#!/usr/bin/env bash
# Runs the README's two commands where nothing was installed by hand: makes
# a pristine Debian root with mmdebstrap (minbase, plus git, ca-certificates
# and sudo, as a new user's system would have), clones the commit at hand
# into it and runs scripts/run.sh, then scripts/test.sh, there, as a user
# with sudo or as root; says each one's status and time.
#
#   scripts/fresh-check.sh [RELEASE] [--as user|root] [--packages] [--keep]
#
# RELEASE: bookworm or trixie (Debian 12 or 13; bookworm by default).
# --as: who runs the two commands: a user `corvane` who may use sudo (the
# default), or root. --packages: then also installs, checks and purges
# there the Debian packages that the test command built
# (scripts/package-check.sh, as root). --keep: leave the root in place and
# say where (it is removed otherwise, however the check ends).
# The root is made from the Debian mirror this machine's apt uses. Needs root
# (mmdebstrap, chroot, mounts) and about 3 GB in /var/tmp (CORVANE_FRESH_DIR).
# Exit status: 0 when every command ended with 0, 1 otherwise, 2 for usage.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)

release=bookworm
as=user
packages=0
keep=0
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    bookworm | trixie) release=$1; shift ;;
    --as) as=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --packages) packages=1; shift ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "fresh-check: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $as in user | root) ;; *) echo "fresh-check: --as takes user or root, not '$as'" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: making a root and entering it needs root: sudo scripts/fresh-check.sh ..." >&2
  exit 2
fi
commit=$(git -C "$tree" rev-parse HEAD)
if [ -n "$(git -C "$tree" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: note: the tree has uncommitted changes; the check runs commit ${commit:0:12} without them"
fi
"$tree/scripts/setup.sh" fresh

# The mirror this machine's apt fetches Debian from (its main suite and its
# security suite), whatever release the machine itself runs.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
  awk '$2 !~ /-/ && $1 !~ /security/ { print $1; exit }')
security=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
  awk '$2 ~ /-security$/ { print $1; exit }')
mirror=${mirror:-http://deb.debian.org/debian/}
security=${security:-http://deb.debian.org/debian-security/}

base=${CORVANE_FRESH_DIR:-/var/tmp}
root=$(mktemp -d "$base/corvane-fresh-$release.XXXXXX")
chmod 0755 "$root"
# What runs now (a namespace: mmdebstrap's, or a command's), in the background
# and waited for, so that a signal is handled at once, not when it ends.
child=
run() {  # run COMMAND...: runs it as the child and waits for it; its status
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=
  return "$status"
}
cleanup() {
  local status=$?
  set +e
  # unshare ignores SIGTERM; killed, it takes its namespace with it
  # (--kill-child): every process, every mount.
  if [ -n "$child" ]; then
    kill -KILL "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  if [ "$keep" = 1 ]; then
    echo "fresh-check: kept the root $root"
  else
    rm -rf --one-file-system "$root"
  fi
  rm -f "$root.log"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

clock() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS
echo "fresh-check: making a pristine Debian $release root in $root (mmdebstrap, minbase, from $mirror)"
# In a namespace of its own too: mmdebstrap goes on through SIGTERM, and
# its mounts in the root would outlive it.
run unshare --mount --propagation private --pid --fork --kill-child mmdebstrap --quiet --variant=minbase --mode=root --include=git,ca-certificates,sudo "$release" "$root" \
  "deb $mirror $release main" "deb $mirror $release-updates main" "deb $security $release-security main" \
  >"$root.log" 2>&1 || { tail -n 30 "$root.log" >&2; rm -f "$root.log"; echo "fresh-check: mmdebstrap failed" >&2; exit 1; }
rm -f "$root.log"
echo "fresh-check: root made in $(clock $((SECONDS - started))): $(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages"

# The certificate authorities this machine adds to Debian's own (those of
# the network it is on, as a user's machine behind the same network would
# have them), so that the root reaches what this machine reaches over TLS.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi

# Its host name resolves, as on an installed system (sudo asks).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(cat "$root/etc/hostname" 2>/dev/null || hostname)" >"$root/etc/hosts"
if [ "$as" = user ]; then
  chroot "$root" useradd --create-home --shell /bin/bash corvane
  echo 'corvane ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/corvane"
  chmod 0440 "$root/etc/sudoers.d/corvane"
  home=/home/corvane
else
  home=/root
fi
git clone --quiet --no-hardlinks "$tree" "$root$home/corvane"
git -C "$root$home/corvane" checkout --quiet --detach "$commit"
[ "$as" = root ] || chroot "$root" chown -R corvane:corvane "$home/corvane"

# One command in the root, in a mount and pid namespace of its own: what it
# mounts and every process it leaves are gone when it ends, however it ends.
# The namespace's first process stays root and waits for the command (a
# process that changes its user loses the signal that its parent's end sends
# it, and with it the namespace's end).
in_root() {  # in_root root|user COMMAND: the command, run by bash in the clone
  local who=$1
  shift
  exec unshare --mount --propagation private --pid --fork --kill-child bash -euc '
    root=$1 who=$2 home=$3 command=$4
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 run "$root/run"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    user=root
    [ "$who" = root ] || user=corvane
    chroot "$root" env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" CI="${CI:-}" \
      setpriv --reuid="$user" --regid="$user" --init-groups \
      bash -c "cd \"\$HOME/corvane\" && $command"
  ' - "$root" "$who" "$home" "$*"
}

failed=0
results=()
step() {  # step root|user COMMAND [NAME]: runs it, keeps its status and time
  local who=$1 command=$2 name=${3:-$2} t=$SECONDS status=0
  echo "fresh-check: [$release, as $who] $name"
  run in_root "$who" "$command" || status=$?
  results+=("$(printf '%-36s status %d, %s' "$name" "$status" "$(clock $((SECONDS - t)))")")
  [ "$status" = 0 ] || failed=1
}
step "$as" scripts/run.sh
# What run.sh built installs, into a folder of the user's own, every
# program's man page with it.
step "$as" 'd=$(mktemp -d) && trap "rm -rf \"\$d\"" EXIT && cmake --install build --prefix "$d" >/dev/null &&
  for p in corvane corvane-cli corvane-mtp corvane-emulator; do
    [ -s "$d/share/man/man1/$p.1" ] || { echo "install: no man page $p.1 in $d" >&2; exit 1; }
  done' "cmake --install build --prefix DIR"
step "$as" scripts/test.sh
# The test command's real-kernel suite built the packages (build/packages).
[ "$packages" = 0 ] || step root scripts/package-check.sh

echo "fresh-check: Debian $release, from a pristine root, as $as ($(clock $((SECONDS - started))) in all):"
printf '  %s\n' "${results[@]}"
exit "$failed"
