#!/usr/bin/env bash
# A private virtual X desktop for trying the agent without a display:
# Xvfb on a free display number, the openbox window manager, a session
# message bus (with the accessibility bus switched on), the demo application
# when it is built, and a terminal.
#
#   scripts/desktop.sh                 start it, print DISPLAY, stay until Ctrl-C
#   scripts/desktop.sh --run CMD ...   start it, run CMD inside it, stop when CMD ends
#
# Everything started here is stopped when the script ends.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${CORVANE_DESKTOP_SIZE:-1920x1080}
run=()
if [ "${1:-}" = "--run" ]; then
  shift
  run=("$@")
fi

for program in Xvfb openbox dbus-daemon xterm; do
  command -v "$program" >/dev/null || { echo "desktop: $program is missing (run ./dev setup)" >&2; exit 1; }
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-desktop.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display number and writes it to the pipe.
mkfifo "$workdir/displayfd"
exec {fd}<>"$workdir/displayfd"
Xvfb -displayfd "$fd" -screen 0 "${size}x24" +extension Composite -nolisten tcp >"$workdir/Xvfb.log" 2>&1 &
pids+=($!)
number=""
read -r -t 20 -u "$fd" number || true
exec {fd}<&-
[ -n "$number" ] || { echo "desktop: Xvfb did not start (see $workdir/Xvfb.log)" >&2; cat "$workdir/Xvfb.log" >&2; exit 1; }
export DISPLAY=":$number"

# The session bus, and the accessibility bus that it starts on demand.
dbus-daemon --session --nofork --print-address=1 >"$workdir/bus" 2>"$workdir/dbus.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$workdir/bus" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$workdir/bus")
export DBUS_SESSION_BUS_ADDRESS
unset NO_AT_BRIDGE
if command -v dbus-send >/dev/null; then
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
    >/dev/null 2>&1 || true
fi

openbox --sm-disable >"$workdir/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

if [ -x "$root/build/bin/corvane-demo" ]; then
  "$root/build/bin/corvane-demo" >"$workdir/demo.log" 2>&1 &
  pids+=($!)
fi
xterm -geometry 90x25+60+60 >"$workdir/xterm.log" 2>&1 &
pids+=($!)

echo "desktop: DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
if [ ${#run[@]} -gt 0 ]; then
  status=0
  "${run[@]}" || status=$?
  exit "$status"
fi
echo "desktop: running until Ctrl-C (logs in $workdir)"
while :; do sleep 3600 & wait $! || true; done
