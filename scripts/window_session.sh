#!/usr/bin/env bash
# Drives the window as a user would, on a virtual X display, and takes screenshots:
# open a picture, drag three filters to the active list, Process, Apply, Close.
#   scripts/window_session.sh build/thumbchain picture.jpg out-dir
# Needs Xvfb, xdotool, xwd and ImageMagick's convert. Coordinates assume the window
# centred on a 1280 x 860 screen at its start size.
set -euo pipefail
app=$1 picture=$2 out=$3
mkdir -p "$out"
export DISPLAY=:79
Xvfb "$DISPLAY" -screen 0 1280x860x24 >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null || true' EXIT
sleep 1
"$app" 2>/dev/null &
apid=$!
sleep 2
shot() { xwd -root -silent | convert xwd:- -crop 1103x721+88+69 +repage "$out/$1.png"; }
click() { xdotool mousemove "$1" "$2" click 1; }
click 129 748                        # Open
sleep 1.5
xdotool type --delay 5 "$picture"
xdotool key Return
sleep 3
shot opened
click 990 345                        # Auto Image Enhance, Brightness Contrast, Sharpen
xdotool keydown ctrl mousemove 990 360 click 1 mousemove 990 405 click 1 keyup ctrl
xdotool mousemove 990 405 mousedown 1
for y in 410 420 440 470 500 540 580 600; do xdotool mousemove 1000 "$y"; sleep 0.05; done
sleep 0.3
xdotool mouseup 1
sleep 0.5
shot dropped
click 987 748                        # Process
sleep 3
shot processed
click 1068 748                       # Apply
sleep 0.6
shot applying
for _ in $(seq 1 120); do
  sleep 1
  xwd -root -silent | convert xwd:- -crop 1x1+700+80 txt:- | grep -q "255,215,0" || break
done
shot applied
click 1148 748                       # Close
sleep 1
if kill -0 "$apid" 2>/dev/null; then echo "the window did not close" >&2; kill "$apid"; exit 1; fi
echo "screenshots in $out"
