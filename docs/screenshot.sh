#!/usr/bin/env bash
# Renders docs/wireshark.png: a capture of an icctool session open in
# Wireshark with the dissector loaded, a response selected and its fields
# expanded. Needs a linux build (build/linux/bin); installs the GUI, Xvfb,
# xdotool and ImageMagick with apt if they are missing (not part of
# scripts/setup.sh: the tests do not need them).
#   docs/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/wireshark.png}
bin=build/linux/bin
[ -x "$bin/icctool" ] || { echo "screenshot.sh: build the linux preset first" >&2; exit 2; }

need=()
command -v wireshark >/dev/null || need+=(wireshark-qt)
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
command -v xdotool >/dev/null || need+=(xdotool)
command -v import >/dev/null || need+=(imagemagick)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work
"$bin/iccsim" -q 2>"$work/sim.log" &
sim=$!
for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.05; done
cat >"$work/session.txt" <<'EOF'
get-profile
set-profile 2
get-profile
set-profile 9
get-clock-enables-mask
get-lock-list
read-registers --hex '14000000 08000000 00000000 0c000000 00000000'
get-record 1 0
get-debug-data
end-of-post
EOF
"$bin/icctool" --pcap "$work/session.pcapng" batch --keep-going "$work/session.txt" >/dev/null || true
kill "$sim"; wait "$sim" 2>/dev/null || true

# A private Wireshark profile: window size, and the layout of the panes.
export WIRESHARK_CONFIG_DIR=$work/config
mkdir -p "$WIRESHARK_CONFIG_DIR"
cat >"$WIRESHARK_CONFIG_DIR/recent_common" <<'EOF'
gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: 1400
gui.geometry_main_height: 900
gui.geometry_main_maximized: TRUE
privs.warn_if_elevated: FALSE
EOF
cat >"$WIRESHARK_CONFIG_DIR/recent" <<'EOF'
gui.geometry_main_upper_pane: 330
gui.byte_view_show: FALSE
gui.statusbar_show: TRUE
EOF
printf 'gui.layout_type: 1\n' >"$WIRESHARK_CONFIG_DIR/preferences"

# Frame 14: the response to read-registers, the richest tree of the session.
xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  wireshark -X lua_script:tools/wireshark/iccheci.lua -r "$1" -g 14 >/dev/null 2>&1 &
  ws=$!
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --name "session.pcapng" 2>/dev/null | head -1) && [ -n "$win" ] && break
    sleep 0.1
  done
  xdotool windowmove --sync "$win" 0 0 windowsize --sync "$win" 1400 900
  sleep 2
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  # The splitter between the packet list and the details up to y 300, then
  # the details: the first row (the frame), down to iccheci, and every
  # subtree of it open.
  xdotool mousemove 700 622 mousedown 1 mousemove 700 450 mousemove 700 300 mouseup 1
  sleep 1
  xdotool mousemove 200 312 click 1
  sleep 0.5
  xdotool key Down
  sleep 0.3
  xdotool key shift+Right
  sleep 1
  import -window root "$2"
  kill $ws
' _ "$work/session.pcapng" "$work/shot.png"
convert "$work/shot.png" -strip -colors 128 PNG8:"$out"
echo "screenshot.sh: wrote $out ($(stat -c %s "$out") bytes)"
