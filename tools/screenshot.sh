#!/usr/bin/env bash
# Makes docs/screenshot.png: Corvane's editor with the status window beside
# it, showing the report of a real check of the demo account, on a private X
# server (Xvfb) under openbox.
#
#   tools/screenshot.sh [path/to/corvane-demo] [output.png] [done|progress|failed]
#
# done (the default): the report of the finished check. progress: a check of
# many larger messages, taken while it runs. failed: a check with a wrong
# password, the report giving what to do.
#
# Needs Xvfb, openbox, xdotool, xwininfo and ImageMagick
# (`tools/install-deps.sh --screenshot` brings them); installs nothing itself. Runs the program in
# the demo (its own mail server, daemon and account), opens the demo account,
# ticks "Status Window" and checks the mail by clicking as a user would.
# Ends everything it started, by process id.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corvane=${1:-$root/build/release/tools/demo/corvane-demo}
out=${2:-$root/docs/screenshot.png}
moment=${3:-done}
case "$moment" in
  done) ;;
  progress) export CORVANE_DEMO_BULK=1200 ;;
  failed) ;;
  *) echo "screenshot: the moment is done, progress or failed, not $moment" >&2; exit 2 ;;
esac
deadline_s=15  # for the server, the window manager and the program to come up

for tool in Xvfb openbox xdotool xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed" >&2; exit 1; }
done
[[ -x $corvane ]] || { echo "screenshot: no program at $corvane (build it, or pass its path)" >&2; exit 1; }
corvane=$(cd "$(dirname "$corvane")" && pwd)/$(basename "$corvane")

work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    # The demo waits for its program; end that first (its own child).
    local child
    for child in $(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null); do
      kill "$child" 2>/dev/null || true
    done
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the command succeeds, or fails after the deadline.
await() {
  local what=$1 end=$((SECONDS + deadline_s))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || { echo "screenshot: timed out waiting for $what" >&2; exit 1; }
    sleep 0.1
  done
}

# Xvfb picks a free display number itself and tells it through fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
await "Xvfb" test -s "$work/display"
export DISPLAY=:$(tr -d '\n' <"$work/display")

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
await "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
if command -v xsetroot >/dev/null; then xsetroot -solid '#5a7390'; fi
sleep 0.5  # openbox names itself before it manages windows

(cd "$work" && exec env -u CORVANE_DISPLAY QT_QPA_PLATFORM=xcb "$corvane") >"$work/corvane.log" 2>&1 &
pids+=($!)
await "the editor window" xdotool search --onlyvisible --name '^Corvane$'
editor=$(xdotool search --onlyvisible --name '^Corvane$' | head -n 1)
root_id=$(xwininfo -root | sed -n 's/.*Window id: *\(0x[0-9a-f]*\).*/\1/p')
parent_of() { xwininfo -tree -id "$1" | sed -n 's/.*Parent window id: *\(0x[0-9a-f]*\).*/\1/p'; }
framed() { [[ $(parent_of "$editor") != "$root_id" ]]; }
await "openbox to frame the editor" framed
sleep 0.5

# The content area's left-top on the screen, where the controls' frames start.
geometry() { xwininfo -id "$1" | sed -n "s/.*$2: *\(-\?[0-9]*\).*/\1/p"; }
cx=$(geometry "$editor" 'Absolute upper-left X')
cy=$(geometry "$editor" 'Absolute upper-left Y')
click() { xdotool mousemove --sync $((cx + $1)) $((cy + $2)) click 1; sleep 0.4; }

click 300 100                                 # the "Entries:" pop-up of the menu field
xdotool key --clearmodifiers Down Return      # its first account, "demo"
sleep 0.4
if [[ $moment == failed ]]; then
  click 150 90                                # the Password field
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "not-the-password"  # typed, not committed: the check takes it as it stands
fi
click 285 50                                  # the "Status Window" check box
xdotool mousemove --sync $((cx + 100)) $((cy + 185)) click 1  # "Check E-Mail"
if [[ $moment == progress ]]; then
  # Shots while the check runs; the last one before its result alert counts.
  sleep 0.5
  for _ in $(seq 100); do
    import -window root "$work/try.png"
    xdotool search --onlyvisible --name '^hallo$' >/dev/null 2>&1 && break
    mv "$work/try.png" "$work/running.png"
  done
  [[ -s $work/running.png ]] || { echo "screenshot: the check ended before a shot" >&2; exit 1; }
else
  await "the check's result" xdotool search --onlyvisible --name '^hallo$'
  xdotool key --clearmodifiers Return         # OK on the result alert
fi
if [[ $moment != progress ]]; then
  xdotool mousemove $((cx + 400)) $((cy + 260))  # out of the way
  sleep 1
fi

# The editor with its frame (openbox's parent of the client window) and the
# status window beside it, plus a margin.
frame_id=$(parent_of "$editor")
fx=$(geometry "$frame_id" 'Absolute upper-left X')
fy=$(geometry "$frame_id" 'Absolute upper-left Y')
margin=12
left=$((fx - margin)) top=$((fy - margin))
right=$((cx + 420 + 290 + margin)) bottom=$((cy + 210 + margin))
if [[ $moment == progress ]]; then mv "$work/running.png" "$work/screen.png"; else import -window root "$work/screen.png"; fi
mkdir -p "$(dirname "$out")"
convert "$work/screen.png" -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$out"
echo "screenshot: wrote $out"
