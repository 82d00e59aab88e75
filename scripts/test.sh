#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j"$jobs")

# The suites that run threads against each other, once more under ThreadSanitizer.
TSAN_SUITES="common props"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target $(printf 'test_%s ' $TSAN_SUITES)
(cd build-tsan && xvfb-run -a -s "-screen 0 1280x1024x24" \
   ctest --output-on-failure -j"$jobs" -L "^($(echo $TSAN_SUITES | tr ' ' '|'))\$")
