#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the plain build,
# then the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, then
# the suites that run threads against each other under ThreadSanitizer, then a
# short fuzzing run of every reader of outside input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)
# -noreset: by default the server resets whenever its last client leaves, and a
# test that connects at that moment is dropped (SIGPIPE, or no display).
xvfb=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && "${xvfb[@]}" ctest --output-on-failure -j"$jobs")

# One clang build under ASan and UBSan holds both the tests and the fuzz targets,
# so JUCE is compiled once for the two.
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_FUZZ=ON >/dev/null
cmake --build build-asan -j"$jobs" --target all fuzz_all
(cd build-asan && "${xvfb[@]}" ctest --output-on-failure -j"$jobs")

TSAN_SUITES="common firmware props update"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target $(printf 'test_%s ' $TSAN_SUITES)
(cd build-tsan && "${xvfb[@]}" \
   ctest --output-on-failure -j"$jobs" -L "^($(echo $TSAN_SUITES | tr ' ' '|'))\$")

# Every reader of outside input, fuzzed for a short while (clang's libFuzzer).
bash scripts/fuzz.sh
