#!/usr/bin/env bash
# Builds every preset with warnings as errors and runs every test:
# Linux native, Linux under AddressSanitizer + UndefinedBehaviorSanitizer, the
# 32-bit Windows build under Wine and the 64-bit one under 64-bit Wine, each in
# a Wine prefix of its own; with the Linux build, the reference (the docs
# target, any Doxygen warning an error); Linux under ThreadSanitizer; and the
# fuzz targets, each for a few seconds (preset fuzz, clang); and, when linux,
# win32 and win64 are all in the run, the release made from them and checked
# (tests/release/release_test.sh). Installs what is missing first.
#   scripts/test.sh            all presets
#   scripts/test.sh linux      only the named presets
#   ICC_JOBS=N scripts/test.sh builds with N jobs (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan win32 win64 linux-tsan fuzz)

native_only=1
for p in "${presets[@]}"; do case "$p" in win32|win64) native_only=0 ;; esac; done
ICC_SETUP_NATIVE_ONLY=$native_only ./scripts/setup.sh

jobs=${ICC_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0
for p in "${presets[@]}"; do
  started=$SECONDS
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  if [ "$p" = win32 ] || [ "$p" = win64 ]; then
    export WINEDEBUG=-all WINEPREFIX="$PWD/build/$p/wineprefix" DISPLAY=
    wine=wine
    if [ "$p" = win64 ]; then
      export WINEARCH=win64
      wine=/usr/lib/wine/wine64
      [ -x "$wine" ] || wine=wine64
    else
      unset WINEARCH
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "=== $p: creating the Wine prefix (first start takes a while)"
      wineboot -i >/dev/null 2>&1 </dev/null || true
    fi
    # Keep one Wine server for the whole run and start its services now, with
    # no terminal or pipe of ours: a service started by a test would keep the
    # test's output open and ctest would wait for it.
    wineserver -p >/dev/null 2>&1 </dev/null || true
    "$wine" cmd /c exit >/dev/null 2>&1 </dev/null || true
  fi
  echo "=== $p: test"
  if ! ctest --preset "$p"; then status=1; fi
  if [ "$p" = linux ]; then
    # Any Doxygen warning, an export without a comment above all, fails it.
    echo "=== linux: the reference (docs target)"
    if ! cmake --build --preset linux --target docs; then status=1; fi
  fi
  if [ "$p" = win32 ] || [ "$p" = win64 ]; then wineserver -k 2>/dev/null || true; fi
  echo "=== $p: $((SECONDS - started)) s to build and test"
done

# The release, made from this run's Windows builds and checked as a user gets
# it (tests/release/release_test.sh), when the run had all three of them.
has() { local q; for q in "${presets[@]}"; do [ "$q" = "$1" ] && return 0; done; return 1; }
if has linux && has win32 && has win64; then
  started=$SECONDS
  echo "=== release: scripts/release.sh and its checks"
  if ! ICC_JOBS=$jobs ./tests/release/release_test.sh; then status=1; fi
  echo "=== release: $((SECONDS - started)) s"
fi
exit $status
