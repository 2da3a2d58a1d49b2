# Helpers for the scripts that source this file.
#
# `retry CMD...` runs a command that reaches the network up to three times.
# `stage NAME CMD...` runs one stage of a test run under a header; a failure
# names its stage and ends the run with CMD's status. `stages_passed` prints
# each stage's time.

retry() {
  local attempt
  for attempt in 1 2 3; do
    "$@" && return 0
    ((attempt < 3)) && { echo "${0##*/}: failed ($*), trying again" >&2; sleep $((attempt * 5)); }
  done
  return 1
}

stage_times=()

stage() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "=== stage $name: $*"
  "$@" || status=$?
  stage_times+=("$(printf '%-20s %5ds' "$name" $((SECONDS - started)))")
  if ((status)); then
    echo "=== stage $name FAILED (exit $status)" >&2
    exit "$status"
  fi
}

stages_passed() {
  echo "=== stage times"
  printf '  %s\n' "${stage_times[@]}"
  echo "all stages passed"
}
