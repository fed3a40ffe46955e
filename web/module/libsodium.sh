#!/bin/sh
# Builds libsodium for WebAssembly from Debian's own source package:
#   libsodium.sh WORK PREFIX
# The source comes through apt-get source with a sources list of our own
# (a deb-src line for the mirror and release this machine's apt uses) and
# lists and a cache of our own under WORK, so apt checks the archive's
# signature and no root is needed. The unpacked source is kept in WORK; a
# second run only builds. PREFIX gets include/ and lib/libsodium.a.
set -eu
work=$1
prefix=$2
mkdir -p "$work" "$prefix"
work=$(cd "$work" && pwd)
prefix=$(cd "$prefix" && pwd)

# The mirror and release of the first Debian archive this machine's apt reads.
mirror_of_system() {
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk '/^URIs:/ { u = $2 } /^Suites:/ { s = $2 } /^Signed-By:/ { k = $2 }
             /^$/ { if (u != "" && s != "") exit } END { if (u != "" && s != "") print u, s, k }' "$f"
        return
    done
    if [ -r /etc/apt/sources.list ]; then
        awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             print $i, $(i + 1); exit }' /etc/apt/sources.list
    fi
}

src=$(ls -d "$work"/libsodium-*/ 2>/dev/null | head -n 1 || true)
if [ -z "$src" ]; then
    set -- $(mirror_of_system)
    if [ $# -lt 2 ]; then
        echo "libsodium.sh: cannot fetch libsodium's source: no Debian archive found in /etc/apt" >&2
        exit 1
    fi
    keyring=${3:-/usr/share/keyrings/debian-archive-keyring.gpg}
    apt="$work/apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    echo "deb-src [signed-by=$keyring] $1 $2 main" >"$apt/sources.list"
    : >"$apt/status"
    set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Dir::State::Status="$apt/status" \
        -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)"
    apt-get -q "$@" update >"$work/apt-update.log" 2>&1 || {
        echo "libsodium.sh: apt-get update of the private source list failed ($work/apt-update.log):" >&2
        tail -n 5 "$work/apt-update.log" >&2
        exit 1
    }
    (cd "$work" && apt-get -q "$@" source libsodium) >"$work/apt-source.log" 2>&1 || {
        echo "libsodium.sh: apt-get source libsodium failed ($work/apt-source.log):" >&2
        tail -n 5 "$work/apt-source.log" >&2
        exit 1
    }
    src=$(ls -d "$work"/libsodium-*/ | head -n 1)
fi

# Debian's source is the upstream tree without a generated configure.
if [ ! -x "$src/configure" ]; then
    (cd "$src" && autoreconf -fi) >"$work/autoreconf.log" 2>&1 || {
        echo "libsodium.sh: autoreconf of libsodium's source failed ($work/autoreconf.log):" >&2
        tail -n 5 "$work/autoreconf.log" >&2
        exit 1
    }
fi

# emcc's optimizer runs under node and needs Debian's node modules (acorn),
# which a node from elsewhere does not look for.
if [ -d /usr/share/nodejs ]; then
    export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
fi

build="$work/build"
rm -rf "$build"
mkdir -p "$build"
cd "$build"
# Plain C, no assembly, threads or stack protector: what WebAssembly has.
emconfigure "$src/configure" --prefix="$prefix" --host=wasm32-unknown-emscripten --disable-shared \
    --enable-static --disable-asm --without-pthreads --disable-ssp --enable-minimal=no \
    CFLAGS="-O2" >"$work/configure.log" 2>&1 || {
    echo "libsodium.sh: configure failed ($work/configure.log):" >&2
    tail -n 20 "$work/configure.log" >&2
    exit 1
}
emmake make -j"$(nproc)" install >"$work/make.log" 2>&1 || {
    echo "libsodium.sh: make failed ($work/make.log):" >&2
    tail -n 20 "$work/make.log" >&2
    exit 1
}
