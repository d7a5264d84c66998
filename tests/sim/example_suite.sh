#!/usr/bin/env bash
# The example suite as a user runs it: the Python package installed by the
# build's install rule (with its .dist-info) into a fresh prefix, and pytest
# run from outside the source tree, finding the plugin by its entry point.
#   example_suite.sh PYTHON BUILD_DIR SUITE_DIR
set -euo pipefail
python="$1" build="$2" suite="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component python --prefix "$tmp/prefix" >/dev/null
site=("$tmp"/prefix/lib/python3*/*-packages)
[ -f "${site[0]}/iccheci/testing/pytest_plugin.py" ] || { echo "FAIL: no plugin in ${site[0]}"; exit 1; }
ls "${site[0]}"/iccheci-*.dist-info/entry_points.txt >/dev/null
cp -r "$suite" "$tmp/suite"
cd "$tmp"
set +e
PYTHONPATH="${site[0]}" "$python" -m pytest -p no:cacheprovider -v suite >"$tmp/out" 2>&1
code=$?
set -e
cat "$tmp/out"
[ "$code" -eq 0 ] || { echo "FAIL: the example suite failed (exit $code)"; exit 1; }
# pytest names the plugins it found through entry points by distribution.
grep -q '^plugins: .*iccheci-' "$tmp/out" || { echo "FAIL: the plugin was not found by its entry point"; exit 1; }
