#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ with clang and libFuzzer, then
#
#   launcher/fuzz/run.sh [SECONDS] [TARGET...]   fuzzes each target SECONDS (default 60)
#   launcher/fuzz/run.sh --replay [TARGET...]    runs each target over its saved corpus
#                                                only, as a regression check
#
# TARGET is one of the names under launcher/fuzz/corpus/ (all when none is
# given). Fuzzing starts from the saved corpus and writes what it finds to
# build-fuzz/corpus/TARGET/, crashes to build-fuzz/artifacts/TARGET/: copy an
# input worth keeping into launcher/fuzz/corpus/TARGET/ by hand. One target
# runs at a time, in one process, so that the machine stays usable.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

FUZZ_DIR=launcher/fuzz
BUILD_DIR=build-fuzz
ALL_TARGETS=(line_splitter utf8_lossy diagnostic_form exec_value brotli_expand)

replay=false
seconds=60
if [[ ${1:-} == --replay ]]; then
  replay=true
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
((${#targets[@]} > 0)) || targets=("${ALL_TARGETS[@]}")

source packaging/debian-packages.sh
install_missing_packages "${FUZZ_PACKAGES[@]}"

cmake -S "$FUZZ_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
  fuzzer=$BUILD_DIR/fuzz_$target
  seeds=$FUZZ_DIR/corpus/$target
  if $replay; then
    echo "run.sh: replaying $seeds" >&2
    "$fuzzer" "$seeds"/* || status=1
  else
    mkdir -p "$BUILD_DIR/corpus/$target" "$BUILD_DIR/artifacts/$target"
    echo "run.sh: fuzzing $target for ${seconds}s" >&2
    # In process, as one job: -jobs would move the output into fuzz-N.log files.
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$BUILD_DIR/artifacts/$target/" \
      "$BUILD_DIR/corpus/$target" "$seeds" || status=1
  fi
done
exit $status
