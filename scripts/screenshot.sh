#!/usr/bin/env bash
# Makes docs/window.png: the real window on a virtual display, connected to a simulated module
# on COM3, with its configuration read, the six outputs set and the inputs read back through the
# simulator's loopback wiring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --build build -j"$(nproc)" --target vord vord-module-sim
output=${1:-docs/window.png}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 700 "$scratch"

xvfb-run -a -s "-screen 0 1024x768x24" env XDG_RUNTIME_DIR="$scratch" LC_ALL=C.UTF-8 \
  bash -s "$output" <<'SHOT'
set -euo pipefail
output=$1
exec {module}< <(exec ./build/src/simulator/vord-module-sim --alias COM3)
simulator=$!
while IFS= read -r -t 10 line <&"$module"; do [ "$line" = ready ] && break; done
./build/src/app/vord & program=$!
trap 'kill "$program" "$simulator" 2>/dev/null; wait' EXIT
window=$(timeout 30 xdotool search --sync --name '^VORD - Vexlon$' | head -n 1)

# Points in the window's client area, from the designed layout (96 pixels per inch).
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
type_into() { click "$1" "$2"; xdotool key --window "$window" ctrl+a; xdotool type --window "$window" -- "$3"; }
click 189 60          # Připojit
click 192 108         # Načti, the configuration
# The outputs DA0..DA5, left column even, right column odd.
for field in "86 515 3" "174 515 -2" "86 539 0" "174 539 1" "86 563 12" "174 563 -5"; do
  type_into $field
done
click 255 540         # Nastav DA
click 272 172         # Načti, the inputs
import -window "$window" "$output"
SHOT
echo "screenshot.sh: wrote $output"
