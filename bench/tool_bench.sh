#!/usr/bin/env bash
# The tools' figures side by side against one iccsim on the stub pipe: a
# get-profile line of `icctool batch` against one IccHeciGetProfileCmd call
# (Google Benchmark, iccheci_tool_bench), and the Python package's
# get_profile() against a bare ctypes call (bench/python_bench.py, timeit).
#   bench/tool_bench.sh [BUILD_DIR]      (default build/linux)
# ICC_BENCH_ICCTOOL=PATH measures another icctool's batch line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/iccheci-bench-XXXXXX)
"$build/bin/iccsim" -q 2>"$XDG_RUNTIME_DIR/iccsim.log" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
for _ in $(seq 100); do
  grep -q ready "$XDG_RUNTIME_DIR/iccsim.log" 2>/dev/null && break
  sleep 0.05
done
"$build/bin/iccheci_tool_bench" --benchmark_out="$XDG_RUNTIME_DIR/c.json" \
  --benchmark_out_format=json
ICCHECI_LIBRARY="$PWD/$build/lib/libiccheci.so" PYTHONPATH="$PWD/python" \
  /usr/bin/python3 bench/python_bench.py >"$XDG_RUNTIME_DIR/py.json"
/usr/bin/python3 - "$XDG_RUNTIME_DIR/c.json" "$XDG_RUNTIME_DIR/py.json" <<'PY'
import json, sys
c = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
py = json.load(open(sys.argv[2]))
call = c["BM_GetProfileCall/min_time:2.000/real_time"]["s_per_call"]
line = c["BM_BatchGetProfileLine/min_time:2.000/real_time"]["s_per_line"]
print("C call IccHeciGetProfileCmd     %8.1f us" % (call * 1e6))
print("icctool batch get-profile line  %8.1f us   %.2fx the C call" % (line * 1e6, line / call))
print("bare ctypes call                %8.1f us" % (py["bare_ctypes_s"] * 1e6))
print("Python get_profile()            %8.1f us   %.2fx the bare ctypes call"
      % (py["python_get_profile_s"] * 1e6, py["ratio"]))
PY
