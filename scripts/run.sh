#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
if [ ! -f src/app/Main.cpp ]; then
  echo "The application shell is not built yet; only the tests run (bash scripts/test.sh)." >&2
  exit 1
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target BrindlexUpdater
exec build/BrindlexUpdater_artefacts/RelWithDebInfo/BrindlexUpdater "$@"
