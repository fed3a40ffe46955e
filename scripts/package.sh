#!/usr/bin/env bash
# Builds the Debian packages (Release, stripped) into build/packages/ and
# checks them with lintian: no errors, no warnings.
#   corvane, libispdll1, libispdll-dev, corvane-emulator
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package

version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project version in CMakeLists.txt" >&2; exit 1; }

# dpkg-buildpackage builds in a copy of the tree, next to which it writes the
# packages; the copy gets a changelog carrying the one project version.
out=build/packages
src="$out/src/corvane-$version"
rm -rf "$out"
mkdir -p "$src"
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -x -C "$src"
when=$(git log -1 --format=%cD 2>/dev/null || date -R)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
cat >"$src/debian/changelog" <<CHANGES
corvane ($version) unstable; urgency=medium

  * Built from the corvane source tree at commit $commit.

 -- The corvane developers <corvane@example.org>  $when
CHANGES

(cd "$src" && dpkg-buildpackage -b -uc -us) >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed (whole log: $out/build.log)" >&2
  exit 1
}
mv "$out"/src/*.deb "$out"/
rm -rf "$out/src"

# lintian only reads the packages: as root (CI) it need not warn of it.
as_root=()
[ "$(id -u)" -ne 0 ] || as_root=(--allow-root)
lintian "${as_root[@]}" --fail-on error,warning --info "$out"/*.deb
ls -l "$out"/*.deb
