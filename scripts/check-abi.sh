#!/usr/bin/env bash
# Checks the builds' interface against the baseline in abi/, committed at the
# last release:
#   Linux    libiccheci.so.0 against abi/libiccheci.so.0.abi (libabigail's
#            abidw/abidiff: functions, their parameters and the types they
#            reach), its SONAME, and abi/libiccheci0.symbols (the Debian
#            symbols file) against the library's dynamic symbols;
#   Windows  the export table of iccheci.dll against abi/iccheci-x86.def or
#            abi/iccheci-x64.def (names; the build fixes no ordinals).
# An addition alone passes, with a line saying that the baseline is to be
# renewed at the next release; any other change fails, named.
#
#   scripts/check-abi.sh                  build/linux (required), build/win32
#                                         and build/win64 when they are built
#   scripts/check-abi.sh --linux DIR      one build tree (the ctest entries)
#   scripts/check-abi.sh --x86 DIR | --x64 DIR
#   scripts/check-abi.sh --write-baseline renews abi/ from build/linux,
#                                         build/win32 and build/win64 (at a release)
# Exit status: 0 compatible, 1 an incompatible change, 2 a usage error or a
# build or tool that is missing.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
abi="$root/abi"
baseline_elf="$abi/libiccheci.so.0.abi"
symbols="$abi/libiccheci0.symbols"
soname=libiccheci.so.0
abidw_opts=(--no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$root/include")

die() { echo "check-abi: $*" >&2; exit 2; }
renew_note() {
  echo "check-abi: $1: additions only; the baseline is to be renewed at the next release" \
       "(scripts/check-abi.sh --write-baseline)"
}

elf_library() {  # the shared library of a Linux build tree
  local lib="$1/lib/$soname"
  [ -e "$lib" ] || die "no $lib: build the linux preset first"
  readlink -f "$lib"
}

check_linux() {
  local dir="$1" lib current rc rc2 report failed=0
  command -v abidw >/dev/null && command -v abidiff >/dev/null ||
    die "abidw and abidiff are needed (Debian's abigail-tools; scripts/setup.sh installs it)"
  [ -f "$baseline_elf" ] || die "no baseline $baseline_elf"
  lib="$(elf_library "$dir")"
  local got
  got="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')"
  if [ "$got" != "$soname" ]; then
    echo "check-abi: $lib: SONAME is '$got', not $soname" >&2
    failed=1
  fi
  current="$(mktemp)"
  trap 'rm -f "$current"' RETURN
  abidw "${abidw_opts[@]}" --headers-dir "$dir/include" "$lib" >"$current" ||
    die "abidw could not read $lib (built with -g?)"
  report="$(abidiff --no-show-locs "$baseline_elf" "$current" 2>&1)"
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "check-abi: $soname ($dir): the same interface as ${baseline_elf#"$root"/}"
  elif [ $((rc & 3)) -ne 0 ]; then
    echo "$report" >&2
    die "abidiff failed ($rc) on ${baseline_elf#"$root"/} and $lib"
  else
    # A change: compatible only if, with additions left out, none is left.
    local rest
    rest="$(abidiff --no-show-locs --no-added-syms "$baseline_elf" "$current" 2>&1)"
    rc2=$?
    if [ $rc2 -eq 0 ] && [ $((rc & 8)) -eq 0 ]; then
      echo "$report"
      renew_note "$soname ($dir)"
    else
      echo "check-abi: $soname ($dir): incompatible with ${baseline_elf#"$root"/}:" >&2
      echo "$rest" >&2
      failed=1
    fi
  fi

  # The symbols file names every exported symbol, and no other.
  local exported listed
  exported="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' | sort)"
  listed="$(sed -n 's/^ \([^@ ]*\)@[^ ]* .*/\1/p' "$symbols" | sort)"
  local missing extra
  missing="$(comm -13 <(echo "$exported") <(echo "$listed"))"
  extra="$(comm -23 <(echo "$exported") <(echo "$listed"))"
  if [ -n "$missing" ]; then
    echo "check-abi: ${symbols#"$root"/} lists what $soname does not export:" $missing >&2
    failed=1
  fi
  if [ -n "$extra" ]; then
    echo "check-abi: $soname exports what ${symbols#"$root"/} does not list" \
         "(add each with the version that brings it):" $extra >&2
    failed=1
  fi
  return $failed
}

pe_exports() {  # the names in the export table of a DLL, sorted
  local objdump="$1" dll="$2"
  "$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort
}

def_exports() {  # the names of a module-definition file, sorted
  sed -n '/^EXPORTS/,$p' "$1" | sed -n 's/^[[:space:]]\{1,\}\([^[:space:]@]*\(@[0-9]*\)\{0,1\}\).*/\1/p' | sort
}

check_windows() {
  local machine="$1" dir="$2" objdump baseline dll failed=0
  case "$machine" in
    x86) objdump=i686-w64-mingw32-objdump ;;
    x64) objdump=x86_64-w64-mingw32-objdump ;;
  esac
  command -v "$objdump" >/dev/null || die "$objdump is needed (mingw-w64's binutils)"
  baseline="$abi/iccheci-$machine.def"
  [ -f "$baseline" ] || die "no baseline $baseline"
  dll="$dir/bin/iccheci.dll"
  [ -f "$dll" ] || die "no $dll: build the $([ "$machine" = x86 ] && echo win32 || echo win64) preset first"
  local have want missing extra
  have="$(pe_exports "$objdump" "$dll")"
  want="$(def_exports "$baseline")"
  [ -n "$have" ] || die "$dll: no export table"
  missing="$(comm -13 <(echo "$have") <(echo "$want"))"
  extra="$(comm -23 <(echo "$have") <(echo "$want"))"
  if [ -n "$missing" ]; then
    local name why="removed or renamed"
    [ "$machine" = x86 ] && why="removed, renamed, or its arguments' bytes changed"
    for name in $missing; do
      echo "check-abi: iccheci.dll ($machine, $dir): export $name of ${baseline#"$root"/} is gone ($why)" >&2
    done
    failed=1
  fi
  if [ $failed -eq 0 ]; then
    if [ -n "$extra" ]; then
      echo "check-abi: iccheci.dll ($machine): new exports:" $extra
      renew_note "iccheci.dll ($machine, $dir)"
    else
      echo "check-abi: iccheci.dll ($machine, $dir): the same exports as ${baseline#"$root"/}"
    fi
  fi
  return $failed
}

write_baseline() {
  local lib
  lib="$(elf_library "$root/build/linux")"
  abidw "${abidw_opts[@]}" --headers-dir "$root/build/linux/include" "$lib" >"$baseline_elf" ||
    die "abidw could not read $lib"
  echo "check-abi: wrote ${baseline_elf#"$root"/}"
  local m dir objdump
  for m in x86 x64; do
    if [ $m = x86 ]; then dir="$root/build/win32"; objdump=i686-w64-mingw32-objdump
    else dir="$root/build/win64"; objdump=x86_64-w64-mingw32-objdump; fi
    [ -f "$dir/bin/iccheci.dll" ] || die "no $dir/bin/iccheci.dll: build every preset before renewing"
    { echo "; The export table of the $m iccheci.dll at the last release (scripts/check-abi.sh)."
      echo "LIBRARY iccheci.dll"
      echo "EXPORTS"
      pe_exports "$objdump" "$dir/bin/iccheci.dll" | sed 's/^/  /'
    } >"$abi/iccheci-$m.def"
    echo "check-abi: wrote abi/iccheci-$m.def"
  done
}

status=0
if [ $# -eq 0 ]; then
  check_linux "$root/build/linux" || status=1
  [ -f "$root/build/win32/bin/iccheci.dll" ] && { check_windows x86 "$root/build/win32" || status=1; }
  [ -f "$root/build/win64/bin/iccheci.dll" ] && { check_windows x64 "$root/build/win64" || status=1; }
  exit $status
fi
case "$1" in
  --linux) [ $# -eq 2 ] || die "usage: --linux BUILD_DIR"; check_linux "$2" || status=1 ;;
  --x86|--x64) [ $# -eq 2 ] || die "usage: $1 BUILD_DIR"; check_windows "${1#--}" "$2" || status=1 ;;
  --write-baseline) [ $# -eq 1 ] || die "usage: --write-baseline"; write_baseline ;;
  -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown argument '$1' (see --help)" ;;
esac
exit $status
