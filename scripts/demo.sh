#!/usr/bin/env bash
# The demo, in one command on a fresh Debian machine: installs what is needed,
# builds the linux preset, starts iccsim on a private runtime directory, runs
# an icctool session over every command (the stub pipe and the HECI device
# path), prints what the firmware answered, stops the simulator.
#
#   scripts/demo.sh
#
# ICC_DEMO_BUILD_DIR   build directory (default build/linux, the preset's)
# ICC_SETUP_NATIVE_ONLY  passed to scripts/setup.sh; the demo needs only the
#                      native tools, so it defaults to 1 (no mingw, no Wine)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${ICC_DEMO_BUILD_DIR:-$root/build/linux}

echo "== set-up"
ICC_SETUP_NATIVE_ONLY=${ICC_SETUP_NATIVE_ONLY:-1} bash scripts/setup.sh

echo "== build ($build)"
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target iccsim icctool >/dev/null
sim_bin=$build/bin/iccsim
tool_bin=$build/bin/icctool

runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

guid='{135FEC96-EDF9-4043-B130-1CE9B171EB1B}'
log=$runtime/iccsim.log
echo "== iccsim on $runtime (stub pipe and HECI device; one fault armed: the first"
echo "   get-debug-data answer echoes the wrong command)"
"$sim_bin" --pipe --device --fault get-debug-data:echo:1 2>"$log" &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q ' ready$' "$log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$log"; echo "demo: iccsim did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q ' ready$' "$log" || { cat "$log"; echo "demo: iccsim not ready" >&2; exit 1; }

failures=0
# step EXPECTED_EXIT ARGS...: runs icctool and prints what the firmware answered.
step() {
  local want=$1
  shift
  local shown="" a
  for a in "$@"; do
    case $a in *" "*) shown+=" \"$a\"" ;; *) shown+=" $a" ;; esac
  done
  echo
  echo "\$ icctool${shown}"
  local got=0
  "$tool_bin" "$@" || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "demo: expected exit code $want, got $got" >&2
    failures=$((failures + 1))
  fi
}

echo
echo "== icctool session (exit codes: 0 success, 1 firmware refusal, 3 library failure)"
step 0 get-profile
step 0 set-profile 2
step 0 get-profile
step 1 set-profile 9                                    # no profile 9: refused
step 0 get-clock-enables-mask
step 0 set-clock-enables 0xf0 0
step 0 get-clock-enables-mask --query 1                 # query 1: the enables
step 1 set-clock-enables 0x100 0                        # clock 8 is outside the mask
step 0 set-clock-enables 0x0f 0 --no-response
step 0 get-lock-list
step 0 set-lock-list 0x10 0x14
step 0 get-lock-list
step 0 get-clock-capabilities
step 0 get-clock-range 0 0
step 0 get-record 1 0
step 0 write-uob-record --hex "0c000000 55aa55aa 00ff00ff"
step 0 get-record 0xfe 0                                # the UOB record just written
step 0 read-registers --hex "14000000 08000000 00000000 10000000 00000000"
step 0 write-registers --hex "0c000000 08000000 0d0c0b0a"
step 1 write-registers --hex "0c000000 10000000 01000000"   # 0x10 is locked now
step 0 read-registers --hex "0c000000 08000000 00000000"
step 3 get-debug-data                                   # the injected fault
step 0 get-debug-data
step 1 --command-code 5 get-profile                     # header override
step 0 raw "00000300 04000000 00000000 00000000 00000000"
step 0 --client "$guid" get-profile                     # the HECI device path
step 0 -vv --client "$guid" get-clock-capabilities
step 0 --json --client "$guid" get-record 2 0
step 0 end-of-post
step 1 end-of-post                                      # already signalled
step 1 set-profile 1                                    # locked after end of POST

echo
echo "== stopping iccsim"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
echo "== the simulator's log (last lines)"
tail -n 12 "$log"

if [ "$failures" -ne 0 ]; then
  echo "demo: $failures step(s) did not end as expected" >&2
  exit 1
fi
echo
echo "demo: every command answered as expected"
