#!/usr/bin/env bash
# Builds the fuzz targets with clang, writes their seed corpora and runs each
# target for FUZZ_SECONDS (default 20). Exits non-zero when a target crashed or
# broke one of the program's promises; the inputs that did it are kept in
# fuzz-out/crashes/<target>/ and named in the output.
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh            longer run
#   FUZZ_TARGETS="fwimg prop_replies" bash scripts/fuzz.sh   some targets only
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)
seconds="${FUZZ_SECONDS:-20}"
targets="${FUZZ_TARGETS:-fwimg firmware_list update_description prop_replies archive_names}"
out="$PWD/fuzz-out"

# The same folder as the ASan stage of scripts/test.sh, which builds the tests in it too.
build="$PWD/build-asan"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_all

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp}"

# Seeds are made afresh; the working corpus of earlier runs is kept and grows.
"$build"/fuzz/fuzz_seeds "$out/seeds"


failed=""
for target in $targets; do
  corpus="$out/corpus/$target"
  crashes="$out/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1
           -artifact_prefix="$crashes/")
  case "$target" in
    firmware_list|update_description) options+=(-dict=fuzz/json.dict -max_len=16384) ;;
    prop_replies) options+=(-max_len=64) ;;
    fwimg) options+=(-max_len=65536) ;;
  esac
  echo "== fuzz_$target for ${seconds}s"
  # The parsers run on worker threads, whose stacks are 1 MB on the program's
  # main platform: a deep recursion must show up here as well.
  if ! (ulimit -s 1024; "$build"/fuzz/fuzz_"$target" "${options[@]}" "$corpus" "$out/seeds/$target") \
       >"$out/$target.log" 2>&1; then
    failed="$failed $target"
    echo "   FAILED; log: $out/$target.log"
    grep -E "^(==[0-9]+==ERROR|promise broken|SUMMARY)|Test unit written" "$out/$target.log" | sed 's/^/   /' || true
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+[[:space:]]+DONE" "$out/$target.log" | sed 's/^/   /' || true
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed (inputs in $out/crashes/)"
  exit 1
fi
echo "fuzzing: no faults found in $targets"
