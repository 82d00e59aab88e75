#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target BrindlexUpdater
app=build/BrindlexUpdater_artefacts/RelWithDebInfo/BrindlexUpdater
# Says how to install the udev rule when no prop can be opened (installs nothing).
bash scripts/check-prop-access.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No screen to show the window on (a server or a container): run it on a
  # virtual one, so the program still starts and works. -noreset: the server
  # would reset when its last client leaves and drop one that connects then.
  echo "No display found; starting the program on a virtual display (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$app" "$@"
fi
exec "$app" "$@"
