# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds;
# when SECONDS pass first, fails the test with DESCRIPTION through the
# sourcing test's own `fail`. Sourced by the end-to-end shell tests.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}
