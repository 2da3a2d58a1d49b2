# Stages of a test run, for scripts that source this file: `stage NAME CMD...`
# runs CMD under a header; a failure names its stage and ends the run with
# CMD's status. `stages_passed` prints each stage's time.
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
