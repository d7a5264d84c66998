#!/usr/bin/env bash
# The manual pages as built: the exit codes said once, the stub pipe named as
# Linux has it, SEE ALSO pointing at the installed HTML reference, and every
# command of icctool with a section that lists its options.
#   man_pages_test.sh MAN_DIR HTML_REFERENCE ICCTOOL
set -u
dir=$1
html=$2
icctool=$3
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
# Each command as icctool --help lists it: a subsection "NAME:" that holds
# its arguments and each of its own options (as roff writes them, \-\-out).
commands=$("$icctool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || fail "icctool --help lists no command"
for c in $commands; do
  section=$(awk -v h=".SS \"$c:\"" '$0 == h {on = 1; next} on && /^\.S[SH] / {exit} on' \
    "$dir/icctool.1")
  if [ -z "$section" ]; then
    fail "icctool.1 has no section for $c"
    continue
  fi
  help=$("$icctool" "$c" --help)
  for o in $(echo "$help" | grep -oE '^  (-[a-zA-Z],)?--[a-z][a-z-]*' | sed 's/.*--/--/' | sort -u); do
    case $o in --help | --help-all) continue ;; esac
    echo "$section" | grep -qF -- "$(echo "$o" | sed 's/-/\\-/g')" ||
      fail "icctool.1: the section of $c lacks $o"
  done
  for p in $(echo "$help" | sed -n '/^Positionals:/,/^$/p' | awk 'NR > 1 && NF {print $1}'); do
    echo "$section" | grep -qF -- "$p" || fail "icctool.1: the section of $c lacks $p"
  done
done
[ $failures -eq 0 ] && echo "manual pages: SEE ALSO, socket, exit codes and every command's options as they should be"
exit $((failures != 0))
