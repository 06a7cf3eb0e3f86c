#!/usr/bin/env bash
# Drives the window as a user would, on a virtual X display, and takes screenshots:
# open a picture, drag three filters to the active list, Process, Apply, the menus, a
# zoomed view with scroll bars, Undo, Close.
#   scripts/window_session.sh build/thumbchain picture.jpg out-dir
# Needs Xvfb, xdotool, xwd and ImageMagick's convert. Positions are taken from the
# window's own geometry, found by its title.
set -euo pipefail
app=$1 picture=$2 out=$3
mkdir -p "$out"
export DISPLAY=:79
Xvfb "$DISPLAY" -screen 0 1280x900x24 >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null || true' EXIT
sleep 1
"$app" 2>/dev/null &
apid=$!
sleep 2
wid=$(xdotool search --sync --name "Image Processing In A Secondary Thread" | head -1)
eval "$(xdotool getwindowgeometry --shell "$wid")"   # X, Y, WIDTH, HEIGHT
ox=$X oy=$Y
menu=$((HEIGHT - 721))                                # the menu bar above the design client
# Menus are windows with an alpha channel, which a capture of the root shows black
# without a compositor: each visible popup is captured on its own and laid over the root.
shot() {
  xwd -root -silent | convert xwd:- "$out/.root.png"
  local layers=()
  while read -r id gx gy; do
    xwininfo -id "$id" | grep -q IsViewable || continue
    xwd -id "$id" -silent | convert xwd:- "$out/.$id.png"
    layers+=("$out/.$id.png" -geometry "+$gx+$gy" -composite)
  done < <(xwininfo -root -children | awk '/"thumbchain"/ && $0 !~ /Secondary Thread Using A Thumbnail/ {
             split($NF, g, "+"); print $1, g[2], g[3] }')
  convert "$out/.root.png" "${layers[@]}" -crop "${WIDTH}x${HEIGHT}+$ox+$oy" +repage "$out/$1.png"
  rm -f "$out"/.*.png
}
# Client coordinates of the design layout, below the menu bar.
at() { echo $((ox + $1)) $((oy + menu + $2)); }
click() { xdotool mousemove $(at "$1" "$2") click 1; }
click 41 680                          # Open
sleep 1.5
xdotool type --delay 5 "$picture"
xdotool key Return
sleep 3
shot opened
click 902 276                         # Auto Image Enhance, Brightness Contrast, Sharpen
xdotool keydown ctrl mousemove $(at 902 291) click 1 mousemove $(at 902 336) click 1 keyup ctrl
xdotool mousemove $(at 902 336) mousedown 1
for y in 341 351 371 401 431 471 511 531; do xdotool mousemove $(at 912 "$y"); sleep 0.05; done
sleep 0.3
xdotool mouseup 1
sleep 0.5
shot dropped
click 899 680                         # Process
sleep 3
shot processed
click 980 680                         # Apply
sleep 0.6
shot applying
read -r px py < <(at 612 11)
for _ in $(seq 1 120); do
  sleep 1
  xwd -root -silent | convert xwd:- -crop "1x1+$px+$py" txt:- | grep -q "255,215,0" || break
done
shot applied
xdotool mousemove $((ox + 20)) $((oy + menu / 2)) click 1   # File
sleep 1
xdotool mousemove $((ox + 140)) $((oy + menu / 2))          # on to Chain
sleep 1
shot menu-chain
xdotool key Escape
sleep 0.3
xdotool mousemove $((ox + 57)) $((oy + menu / 2)) click 1   # Edit, after "Apply": Undo on
sleep 1
shot menu-edit
xdotool key Escape
sleep 0.3
xdotool mousemove $(at 400 300)
for _ in 1 2 3; do xdotool keydown ctrl click 4 keyup ctrl; sleep 0.2; done   # Ctrl+wheel: 2x
xdotool mousedown 1 mousemove $(at 300 220) sleep 0.2 mousemove $(at 200 150) mouseup 1
sleep 0.5
shot zoomed
xdotool key ctrl+z                    # Undo the Apply: nothing is left unsaved
sleep 0.5
shot undone
click 1060 680                        # Close
sleep 1
if kill -0 "$apid" 2>/dev/null; then echo "the window did not close" >&2; kill "$apid"; exit 1; fi
echo "screenshots in $out"
