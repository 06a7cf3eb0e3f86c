#!/usr/bin/env bash
# Drives the parameter panel as a user would, on a virtual X display, and takes screenshots:
# open a picture, add every filter, select Tint, move its slider with the keys, hold "\"
# for the unprocessed thumbnail.
#   scripts/chain_session.sh build/thumbchain picture.jpg out-dir
# Needs Xvfb, xdotool, xwd and ImageMagick's convert.
set -euo pipefail
app=$1 picture=$2 out=$3
mkdir -p "$out"
export DISPLAY=:78
Xvfb "$DISPLAY" -screen 0 1400x900x24 >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null || true' EXIT
sleep 1
"$app" "$picture" 2>/dev/null &
apid=$!
sleep 3
wid=$(xdotool search --sync --name "Image Processing In A Secondary Thread" | head -1)
eval "$(xdotool getwindowgeometry --shell "$wid")"   # X, Y, WIDTH, HEIGHT
ox=$X oy=$Y
menu=$((HEIGHT - 721))
shot() { xwd -root -silent | convert xwd:- -crop "${WIDTH}x${HEIGHT}+$ox+$oy" +repage "$out/$1.png"; }
at() { echo $((ox + $1)) $((oy + menu + $2)); }
shot opened
win() { xdotool mousemove $((ox + $1)) $((oy + $2)) click 1; }   # window coordinates
win 937 448                       # Add All
sleep 2
win 900 617                       # Tint Filter in the active list: the panel shows it
sleep 1
shot panel-tint
win 640 128                       # its slider; the keys move it, the preview follows
for _ in $(seq 1 20); do xdotool key Left; sleep 0.05; done
sleep 2
shot panel-moved
xdotool mousemove $((ox + 300)) $((oy + 300)) keydown backslash
sleep 0.8
shot before
xdotool keyup backslash
sleep 0.5
shot after
kill $apid 2>/dev/null || true
wait $apid 2>/dev/null || true
