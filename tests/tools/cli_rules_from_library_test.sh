#!/bin/bash
# corvane-cli takes the .mtp parser and the trust rules (keys, revocations,
# signatures) from libispdll.so's public calls alone: a copy of them linked
# into the program would go on answering with the old rules after a
# library-only upgrade. Fails, naming them, when the program defines any.
#   cli_rules_from_library_test.sh CORVANE_CLI
set -euo pipefail
program=$1
symbols=$(nm --defined-only "$program" | c++filt)
# nm answered for this very program, so an empty match below means something.
grep -qE ' [Tt] main$' <<<"$symbols" || { echo "$program: nm lists no main: not the program?" >&2; exit 1; }
own=$(grep -E 'isp::(mtp|trust|keys|ed25519)::|checkTrust|crypto_sign|sodium_init' <<<"$symbols" || true)
if [[ -n $own ]]; then
  echo "$program defines parser or trust code of its own, beside the library's:" >&2
  echo "$own" | head -20 >&2
  exit 1
fi
echo "$program: no .mtp parser or trust code of its own"
