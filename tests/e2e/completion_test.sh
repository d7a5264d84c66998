#!/usr/bin/env bash
# The completion scripts that `icctool completion SHELL` prints: bash's is
# sourced with bash-completion's helpers and its function called as bash
# would call it; fish's is asked for completions by fish itself; zsh's is
# checked by zsh -n. The expected words come from icctool's own --help, so
# that a command or an option added later is expected too.
# iccsim's scripts (iccsim --completion SHELL) are checked the same way.
#   completion_test.sh ICCTOOL ICCSIM
set -u
icctool=$1
iccsim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$icctool" completion bash >"$work/icctool.bash" || fail "completion bash exits $?"
"$icctool" completion zsh >"$work/_icctool" || fail "completion zsh exits $?"
"$icctool" completion fish >"$work/icctool.fish" || fail "completion fish exits $?"
"$icctool" completion tcsh >/dev/null 2>&1
[ $? -eq 2 ] || fail "completion tcsh is no usage error"

# The subcommands and a subcommand's options, as --help lists them.
subcommands=$("$icctool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}' | sort)
# The long options in the options column of a help text.
long_options() { grep -oE '^  (-[a-zA-Z],)?--[a-z][a-z-]*' | sed 's/.*--/--/' | sort -u; }
options_of() { "$icctool" "$@" --help | long_options; }

mkdir -p "$work/dir"
touch "$work/dir/commands.txt" "$work/dir/record.bin"
got=$(cd "$work" && bash -c '
  source /usr/share/bash-completion/bash_completion
  source ./icctool.bash
  complete_words() {
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
    _icctool
    printf "%s\n" "${COMPREPLY[@]}" | sort
  }
  echo "== get-";          complete_words icctool get-
  echo "== get-record --"; complete_words icctool get-record --
  echo "== set-profile";   complete_words icctool set-profile ""
  echo "== --client";      complete_words icctool --client ""
  echo "== -t 100 set-";   complete_words icctool -t 100 --trace t.txt set-
  echo "== completion";    complete_words icctool completion ""
  echo "== batch";         complete_words icctool batch dir/comm
  echo "== --out";         complete_words icctool get-record 1 0 --out dir/rec
  echo "== --json -";      complete_words icctool --json batch --k
  echo "== end"
')
section() { echo "$got" | sed -n "/^== $1\$/,/^== /p" | sed '1d;$d'; }
expect() {  # name, expected words (one per line)
  if [ "$(section "$1")" != "$2" ]; then
    fail "bash: icctool $1: got [$(section "$1" | tr '\n' ' ')], want [$(echo "$2" | tr '\n' ' ')]"
  fi
}
expect "get-" "$(echo "$subcommands" | grep '^get-')"
expect "set-profile" "$(seq 0 15 | sort)"
expect "--client" "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"
expect "-t 100 set-" "$(echo "$subcommands" | grep '^set-')"
expect "completion" "$(printf 'bash\nfish\nzsh')"
expect "batch" "dir/commands.txt"
expect "--out" "dir/record.bin"
expect "--json -" "--keep-going"
want=$( (options_of; options_of get-record) | sort -u)
expect "get-record --" "$want"
[ -n "$(echo "$subcommands" | grep '^get-')" ] || fail "no get-* subcommand in --help"

# Without bash-completion (no _filedir), a file name with a space is still one
# word.
touch "$work/dir/my commands.txt"
plain=$(cd "$work" && bash -c '
  source ./icctool.bash
  COMP_WORDS=(icctool batch "dir/my"); COMP_CWORD=2; COMPREPLY=()
  _icctool
  printf "%s\n" "${COMPREPLY[@]}"
')
[ "$plain" = "dir/my commands.txt" ] ||
  fail "bash without bash-completion: icctool batch dir/my: got [$(echo "$plain" | tr '\n' '|')]"

if command -v zsh >/dev/null; then
  zsh -n "$work/_icctool" || fail "zsh -n"
else
  echo "zsh is not installed: its script is not checked"
fi
if command -v fish >/dev/null; then
  fish -n "$work/icctool.fish" || fail "fish -n"
  fishgot=$(fish -c "source '$work/icctool.fish'; complete -C 'icctool get-'" | cut -f1 | sort)
  [ "$fishgot" = "$(echo "$subcommands" | grep '^get-')" ] ||
    fail "fish: icctool get-: got [$(echo $fishgot)]"
  fishopts=$(fish -c "source '$work/icctool.fish'; complete -C 'icctool get-record --'" | cut -f1 | sort)
  for o in --capacity --out --json --client; do
    echo "$fishopts" | grep -qx -- "$o" || fail "fish: icctool get-record -- lacks $o"
  done
  fishprof=$(fish -c "source '$work/icctool.fish'; complete -C 'icctool set-profile '" | cut -f1 | sort)
  [ "$fishprof" = "$(seq 0 15 | sort)" ] || fail "fish: set-profile: got [$(echo $fishprof)]"
else
  echo "fish is not installed: its script is not checked"
fi

# iccsim: options only.
"$iccsim" --completion bash >"$work/iccsim.bash" || fail "iccsim --completion bash exits $?"
"$iccsim" --completion zsh >"$work/_iccsim" || fail "iccsim --completion zsh exits $?"
"$iccsim" --completion fish >"$work/iccsim.fish" || fail "iccsim --completion fish exits $?"
simopts=$("$iccsim" --help | long_options)
simgot=$(cd "$work" && bash -c '
  source /usr/share/bash-completion/bash_completion
  source ./iccsim.bash
  # The words as bash gives them: split at each ":" as well (COMP_WORDBREAKS).
  complete_line() {
    COMP_LINE="$1"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
    local rest="$1" w
    COMP_WORDS=()
    while [ -n "$rest" ]; do
      rest="${rest#"${rest%%[! ]*}"}"
      [ -z "$rest" ] && break
      if [ "${rest:0:1}" = ":" ]; then COMP_WORDS+=(":"); rest="${rest:1}"; continue; fi
      w="${rest%%[ :]*}"; COMP_WORDS+=("$w"); rest="${rest:${#w}}"
    done
    [ "${1: -1}" = " " ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _iccsim
    printf "%s\n" "${COMPREPLY[@]}" | sort
  }
  echo "== --"; complete_line "iccsim -q --"
  echo "== --state"; complete_line "iccsim --state dir/comm"
  echo "== --completion"; complete_line "iccsim --completion "
  echo "== --replay-mismatch"; complete_line "iccsim --replay x --replay-mismatch "
  echo "== --replay-mismatch r"; complete_line "iccsim --replay-mismatch r"
  echo "== --fault"; complete_line "iccsim -q --fault get-profile:d"
  echo "== --fault an"; complete_line "iccsim --fault an"
  echo "== --fault end"; complete_line "iccsim --device --fault end-of-post:"
  echo "== end"
')
simsection() { echo "$simgot" | sed -n "/^== $1\$/,/^== /p" | sed '1d;$d'; }
simexpect() {  # name, expected words (one per line)
  [ "$(simsection "$1")" = "$2" ] ||
    fail "bash: iccsim $1: got [$(simsection "$1" | tr '\n' ' ')], want [$(echo "$2" | tr '\n' ' ')]"
}
kinds=$(printf '%s\n' status= drop hangup delay= echo echo= short short= long long= | sort)
simexpect -- "$simopts"
simexpect --state "dir/commands.txt"
simexpect --completion "$(printf 'bash\nfish\nzsh')"
simexpect --replay-mismatch "$(printf '%s\n' answer hangup mismatch refuse refuse= | sort)"
simexpect "--replay-mismatch r" "$(printf 'refuse\nrefuse=')"
simexpect --fault "$(printf 'delay=\ndrop')"
simexpect "--fault an" "$(echo "$kinds" | sed 's/^/any:/' | sort)"
simexpect "--fault end" "$kinds"
if command -v zsh >/dev/null; then zsh -n "$work/_iccsim" || fail "zsh -n iccsim"; fi
if command -v fish >/dev/null; then
  fish -n "$work/iccsim.fish" || fail "fish -n iccsim"
  simfish=$(fish -c "source '$work/iccsim.fish'; complete -C 'iccsim --rep'" | cut -f1 | sort | tr '\n' ' ')
  [ "$simfish" = "--replay --replay-mismatch " ] || fail "fish: iccsim --rep: got [$simfish]"
  simfish=$(fish -c "source '$work/iccsim.fish'; complete -C 'iccsim --replay-mismatch '" | cut -f1 | sort | tr '\n' ' ')
  [ "$simfish" = "answer hangup mismatch refuse refuse= " ] ||
    fail "fish: iccsim --replay-mismatch: got [$simfish]"
  simfish=$(fish -c "source '$work/iccsim.fish'; complete -C 'iccsim --fault get-profile:d'" | cut -f1 | sort | tr '\n' ' ')
  [ "$simfish" = "get-profile:delay= get-profile:drop " ] ||
    fail "fish: iccsim --fault get-profile:d: got [$simfish]"
fi

if [ $failures -ne 0 ]; then
  echo "$failures completion failure(s)"
  exit 1
fi
echo "completion: bash cases, zsh -n, fish cases passed"
