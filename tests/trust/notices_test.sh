#!/usr/bin/env bash
# notices_test.sh PYTHON NOTICES_PY BUILD
# Every component that the build's shipped binaries (the library, icctool,
# iccsim) embed is named by scripts/release/components.json; and the check
# itself fails, naming the file and its package, on a binary whose link map
# shows an archive member of a package that it does not name.
set -euo pipefail
py="$1"; notices="$2"; build="$3"
"$py" "$notices" check "$build"

planted="$(mktemp -d)"
trap 'rm -rf "$planted"' EXIT
map="$build/link-maps/iccheci.map"
[ -f "$map" ] || { echo "notices_test: no $map" >&2; exit 1; }
# A member of GoogleTest's archive, which no shipped binary may embed.
gtest=""
for a in /usr/lib/x86_64-linux-gnu/libgtest.a /usr/lib/*/libgtest.a; do
  [ -f "$a" ] && { gtest="$a"; break; }
done
[ -n "$gtest" ] || { echo "notices_test: no libgtest.a to plant (libgtest-dev)" >&2; exit 1; }
{ printf 'Archive member included to satisfy reference by file (symbol)\n\n'
  printf '%s(gtest-all.cc.o)\n                              planted (symbol)\n\n' "$gtest"
  cat "$map"; } >"$planted/iccheci.map"
if "$py" "$notices" check "$build" --map "$planted/iccheci.map" 2>"$planted/err"; then
  echo "notices_test: FAIL: the check passed a binary that embeds $gtest" >&2
  exit 1
fi
grep -qF "embeds $gtest" "$planted/err" && grep -qF "libgtest-dev" "$planted/err" || {
  echo "notices_test: FAIL: the check failed without naming the file and its package:" >&2
  cat "$planted/err" >&2
  exit 1
}
echo "notices_test: a planted member of libgtest-dev is refused: $(tail -n 1 "$planted/err")"
