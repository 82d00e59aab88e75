#!/usr/bin/env bash
# Try the program without props: a firmware server on loopback with sample
# images, three simulated Tessely props, and the program built against them.
# Everything it makes lives in a temporary folder that goes when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target BrindlexUpdaterSim brindlex_demo_server
app="$PWD/build/BrindlexUpdaterSim_artefacts/RelWithDebInfo/BrindlexUpdaterSim"
server="$PWD/build/demo/brindlex_demo_server"

work=$(mktemp -d -t brindlex-demo.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$server" samples "$work/server"
"$server" serve "$work/server" >"$work/server.log" &
server_pid=$!
# The server says so once it listens; it ends at once when it cannot.
for _ in $(seq 100); do
  grep -q '^Serving' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "The demo server did not start." >&2; exit 1; }
  sleep 0.1
done
cat "$work/server.log"

# Three props of type 1 on the virtual bus; the program finds them once
# "Tessely 2.0" is chosen. Each takes a moment per report, so the upload can be watched.
mkdir -p "$work/props"
for n in 1 2 3; do
  printf 'product = 0x1000\nname = Tessely Bootloader\nhwrev = 0x300\nserial = DEMO-%s\ndelay_us = 1500\n' "$n" \
    > "$work/props/tessely-$n.prop"
done

# The catalogue goes to a home folder of the demo's own, not to the user's
# (the X server's credentials stay where they are).
mkdir -p "$work/home"
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
echo "Demo props: $work/props (add or delete *.prop files to plug or unplug props;"
echo "a flashed prop writes its bytes to <name>.flash)."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; starting the program on a virtual display (xvfb-run)." >&2
  HOME="$work/home" BRINDLEX_PROPSIM_DIR="$work/props" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$app"
else
  HOME="$work/home" BRINDLEX_PROPSIM_DIR="$work/props" "$app"
fi
