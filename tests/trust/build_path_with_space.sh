#!/usr/bin/env bash
# build_path_with_space.sh SOURCE_DIR JOBS
# A build directory whose path has a space builds what runs the built tools
# (the manual pages through help2man, the completion scripts) and the .NET
# binding; a source tree whose path has a space configures, and refuses only
# the reference, with a message that says why.
set -euo pipefail
src="$1"; jobs="${2:-2}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/iccheci space.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
b="$tmp/build dir"
cmake -S "$src" -B "$b" -DICC_BUILD_TESTS=OFF -DICC_BUILD_BENCH=OFF -DICC_WERROR=ON >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; echo "build_path_with_space: FAIL: configuring into '$b' failed" >&2; exit 1; }
targets=(icc_man_pages icc_completions)
grep -q '^iccheci_dotnet:' <(cmake --build "$b" --target help 2>/dev/null | sed -n 's/^\.\.\. \([^ ]*\).*/\1:/p') && targets+=(iccheci_dotnet)
cmake --build "$b" -j "$jobs" --target "${targets[@]}" >"$tmp/build.log" 2>&1 ||
  { tail -n 30 "$tmp/build.log" >&2; echo "build_path_with_space: FAIL: building ${targets[*]} in '$b' failed" >&2; exit 1; }
for page in icctool iccsim; do
  grep -q '^\.SH DESCRIPTION' "$b/man/$page.1" ||
    { echo "build_path_with_space: FAIL: $b/man/$page.1 is not a manual page" >&2; exit 1; }
done
[ -s "$b/completion/bash/icctool" ] || { echo "build_path_with_space: FAIL: no bash completion in '$b'" >&2; exit 1; }
echo "build_path_with_space: built ${targets[*]} in '$b'"

# The sources under a path with a space: everything configures; the
# reference says that it cannot be built there, and why.
s="$tmp/source dir"
mkdir -p "$s"
(cd "$src" && git ls-files -z 2>/dev/null || find . -path ./build -prune -o -type f -print0) |
  (cd "$src" && xargs -0 tar -cf -) | tar -xf - -C "$s"
cmake -S "$s" -B "$tmp/b2" -DICC_BUILD_TESTS=OFF -DICC_BUILD_BENCH=OFF >"$tmp/configure2.log" 2>&1 ||
  { cat "$tmp/configure2.log" >&2; echo "build_path_with_space: FAIL: configuring '$s' failed" >&2; exit 1; }
grep -q "docs: the reference cannot be built from a source tree" "$tmp/configure2.log" ||
  { cat "$tmp/configure2.log" >&2; echo "build_path_with_space: FAIL: no word that the reference is refused" >&2; exit 1; }
if cmake --build "$tmp/b2" --target docs >"$tmp/docs.log" 2>&1; then
  echo "build_path_with_space: FAIL: the docs target passed from '$s'" >&2; exit 1
fi
grep -q "docs: refused: the source tree's path has a space" "$tmp/docs.log" ||
  { cat "$tmp/docs.log" >&2; echo "build_path_with_space: FAIL: the docs target failed without saying why" >&2; exit 1; }
echo "build_path_with_space: '$s' configures, and its docs target is refused with the reason"
