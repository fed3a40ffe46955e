# Sourced by the tests here that start processes: a folder of the test's
# own ($here) and the processes it started ($pids), both gone however the
# test ends; fail names the test and ends it.
here=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$here"
}
trap cleanup EXIT
fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }
