#!/usr/bin/env bash
# The manual pages as built: the exit codes said once, the stub pipe named as
# Linux has it, SEE ALSO pointing at the installed HTML reference.
#   man_pages_test.sh MAN_DIR HTML_REFERENCE
set -u
dir=$1
html=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for page in icctool iccsim; do
  f="$dir/$page.1"
  [ -s "$f" ] || { fail "$f is missing"; continue; }
  grep -q "^\.IR $html \.$" "$f" || fail "$page.1: SEE ALSO does not name $html"
  grep -q "of the iccheci sources" "$f" && fail "$page.1 points at the sources"
  grep -q 'pipe\\\\heci\|pipe\\eheci' "$f" && fail "$page.1 names the Windows pipe"
  grep -q 'XDG_RUNTIME_DIR/heci' "$f" || fail "$page.1 does not name the socket"
done
n=$(grep -c "Exit codes:" "$dir/icctool.1")
[ "$n" = 1 ] || fail "icctool.1 says the exit codes $n times"
[ $failures -eq 0 ] && echo "manual pages: SEE ALSO, socket and exit codes as they should be"
exit $((failures != 0))
