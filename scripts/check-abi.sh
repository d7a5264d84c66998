#!/usr/bin/env bash
# Checks the builds' interface against the baseline in abi/, committed at the
# last release:
#   Linux    libiccheci.so.0 against abi/libiccheci.so.0.abi (libabigail's
#            abidw/abidiff: functions, their parameters and the types they
#            reach), its SONAME, and abi/libiccheci0.symbols (the Debian
#            symbols file) against the library's dynamic symbols;
#   Windows  the export table of iccheci.dll against abi/iccheci-x86.def or
#            abi/iccheci-x64.def (names; the build fixes no ordinals);
#   each     the header's public macros (statuses, the API version, sizes,
#            command codes, calling conventions: what a host compiles in,
#            and no library shows) against abi/iccheci-MACHINE.macros, as the
#            build's C compiler defines them (-dM -E); and the layout of every
#            public type (size and alignment of each, offset and size of each
#            field of each struct) against abi/iccheci-MACHINE.layout, as a
#            probe made from the header and built with the build's C compiler
#            prints it (run under Wine for Windows). MACHINE: linux, x86, x64.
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
#
# Environment (the script's own test uses them; see tests/abi/):
#   ICC_ABI_DIR      the baselines' directory instead of abi/
#   ICC_ABI_CHECKS   the checks to run, of: interface soname symbols exports
#                    macros layout (default: all that apply to the build)
#   ICC_ABI_OBJDUMP  the objdump that reads the DLL's export table
#   WINEPREFIX       the Wine prefix of the layout probe where the build
#                    has none of its own (BUILD_DIR/wineprefix, which
#                    scripts/test.sh makes)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
abi="${ICC_ABI_DIR:-$root/abi}"
checks=" ${ICC_ABI_CHECKS:-interface soname symbols exports macros layout} "
baseline_elf="$abi/libiccheci.so.0.abi"
symbols="$abi/libiccheci0.symbols"
soname=libiccheci.so.0
abidw_opts=(--no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$root/include")

die() { echo "check-abi: $*" >&2; exit 2; }
renew_note() {
  echo "check-abi: $1: additions only; the baseline is to be renewed at the next release" \
       "(scripts/check-abi.sh --write-baseline)"
}

wanted() { [[ "$checks" == *" $1 "* ]]; }
shown() { echo "${1#"$root"/}"; }  # a path as the messages show it

# ---- Public macros and type layout, on every machine ----------------------

build_cc() {  # the C compiler of a build tree, as CMake found it
  local cc
  cc="$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCCompiler.cmake 2>/dev/null | head -n 1)"
  [ -n "$cc" ] || die "$1 names no C compiler (CMakeFiles/*/CMakeCCompiler.cmake): configure the build first"
  command -v "$cc" >/dev/null || die "$cc (the C compiler of $1) is missing"
  echo "$cc"
}

# The header's macros of the project's own names, "NAME VALUE" with spaces
# made single, sorted; not the include guard nor the version macros, whose
# values are the release's (tests/version checks them).
public_macros() {  # cc build_dir
  local defined
  defined="$("$1" -dM -E -x c -I "$root/include" -I "$2/include" "$root/include/iccheci.h")" ||
    die "$1 cannot read include/iccheci.h"
  printf '%s\n' "$defined" | sed -n 's/^#define \(\(Icc\|ICC\|Heci\|HECI\|INVALID_HANDLE_VALUE\)[A-Za-z0-9_]*\)\( \(.*\)\)\{0,1\}$/\1 \4/p' |
    awk '$1 != "ICCHECI_H" && $1 !~ /^ICCHECI_VERSION/ {$1 = $1; print}' | LC_ALL=C sort
}

# A C program that prints the layout of every type that the header declares:
# for each typedef, its size and alignment ("NAME size=N align=N"); for each
# field of a struct, its offset and size ("NAME.FIELD offset=N size=N"). The
# header's own declarations are read, so that a new type or field is in the
# probe without anyone adding it; a line inside a struct that is not a plain
# field stops the probe (a layout that cannot be read is not passed over).
probe_source() {
  awk '
    function field(line,   m) {
      sub(/\/\*.*$/, "", line); sub(/\/\/.*$/, "", line)
      if (line ~ /^[ \t]*$/) return ""
      if (match(line, /[A-Za-z_][A-Za-z0-9_]*[ \t]*(\[[^]]*\])?[ \t]*;[ \t]*$/) == 0) return "?"
      m = substr(line, RSTART, RLENGTH); sub(/[ \t]*(\[[^]]*\])?[ \t]*;.*$/, "", m)
      return m
    }
    BEGIN {
      print "#include <stddef.h>"
      print "#include <stdio.h>"
      print "#include \"iccheci.h\""
      print "#define TYPE(t) printf(\"%s size=%u align=%u\\n\", #t, (unsigned)sizeof(t), (unsigned)_Alignof(t));"
      print "#define FIELD(t, f) printf(\"%s.%s offset=%u size=%u\\n\", #t, #f, (unsigned)offsetof(t, f), (unsigned)sizeof(((t*)0)->f));"
      print "int main(void) {"
    }
    inside && /^[ \t]*}[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*;/ {
      name = $0; sub(/^[ \t]*}[ \t]*/, "", name); sub(/[ \t]*;.*$/, "", name)
      print "  TYPE(" name ")"
      for (i = 1; i <= n; i++) print "  FIELD(" name ", " f[i] ")"
      inside = 0; next
    }
    inside {
      g = field($0)
      if (g == "?") { print "#error the layout probe cannot read this line of iccheci.h: " $0; exit }
      if (g != "") f[++n] = g
      next
    }
    /^[ \t]*typedef[ \t]+struct[ \t]+[A-Za-z_0-9]*[ \t]*{/ { inside = 1; n = 0; next }
    /^[ \t]*typedef[ \t]/ {
      line = $0
      while (line !~ /;/ && (getline more) > 0) line = line " " more
      if (match(line, /\*[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\)[ \t]*\(/)) {
        name = substr(line, RSTART + 1, RLENGTH - 1); sub(/[ \t]*\).*$/, "", name); gsub(/[ \t]/, "", name)
      } else {
        name = line; sub(/[ \t]*;.*$/, "", name); sub(/^.*[^A-Za-z0-9_]/, "", name)
      }
      print "  TYPE(" name ")"
    }
    END { print "  return 0;"; print "}" }
  ' "$root/include/iccheci.h"
}

# Builds the probe with the build's C compiler and runs it (Windows: under
# Wine); the layout, sorted.
probe_layout() {  # machine cc build_dir
  local machine="$1" cc="$2" dir="$3" work out rc
  work="$(mktemp -d)"
  probe_source >"$work/probe.c"
  if ! "$cc" -o "$work/probe" "$work/probe.c" -I "$root/include" -I "$dir/include" 2>"$work/cc.err"; then
    cat "$work/cc.err" >&2; rm -rf "$work"
    die "the layout probe does not build with $cc"
  fi
  if [ "$machine" = linux ]; then
    out="$("$work/probe")"; rc=$?
  else
    local wine=wine
    if [ "$machine" = x64 ]; then
      wine=/usr/lib/wine/wine64; [ -x "$wine" ] || wine=wine64
    fi
    command -v "$wine" >/dev/null || { rm -rf "$work"; die "$wine is needed to run the layout probe"; }
    local prefix="$dir/wineprefix"
    [ -d "$prefix" ] || prefix="${WINEPREFIX:-$prefix}"
    out="$(WINEDEBUG=-all WINEPREFIX="$prefix" DISPLAY= \
           "$wine" "$work/probe.exe" </dev/null 2>"$work/wine.err")"; rc=$?
    [ $rc -eq 0 ] || cat "$work/wine.err" >&2
  fi
  rm -rf "$work"
  [ $rc -eq 0 ] && [ -n "$out" ] || die "the layout probe ($machine, $dir) failed ($rc)"
  printf '%s\n' "$out" | tr -d '\r' | LC_ALL=C sort
}

# Compares "KEY VALUE" lines with a baseline of the same form: a key gone or
# a value changed fails, named; new keys alone pass.
compare_keyed() {  # what label baseline current_text
  local what="$1" label="$2" baseline="$3" current="$4" report
  [ -f "$baseline" ] || die "no baseline $(shown "$baseline")"
  report="$(awk '
    FNR == NR { if ($0 !~ /^#/ && NF) { k = $1; $1 = ""; base[k] = substr($0, 2) } next }
    /^#/ || !NF { next }
    { k = $1; $1 = ""; cur[k] = substr($0, 2) }
    END {
      for (k in base)
        if (!(k in cur)) print "gone " k " (was: " base[k] ")"
        else if (cur[k] != base[k]) print "changed " k ": " base[k] " -> " cur[k]
      for (k in cur) if (!(k in base)) print "new " k
    }' "$baseline" <(printf '%s\n' "$current") | LC_ALL=C sort)"
  local bad added
  bad="$(grep -v '^new ' <<<"$report")"
  added="$(sed -n 's/^new //p' <<<"$report")"
  if [ -n "$bad" ]; then
    echo "check-abi: $what ($label): incompatible with $(shown "$baseline"):" >&2
    sed 's/^/  /' <<<"$bad" >&2
    return 1
  fi
  if [ -n "$added" ]; then
    echo "check-abi: $what ($label): new:" $added
    renew_note "$what ($label)"
  else
    echo "check-abi: $what ($label): the same as $(shown "$baseline")"
  fi
  return 0
}

check_header() {  # machine build_dir: the macros and the layout
  local machine="$1" dir="$2" cc failed=0
  wanted macros || wanted layout || return 0
  cc="$(build_cc "$dir")" || exit $?
  if wanted macros; then
    local macros
    macros="$(public_macros "$cc" "$dir")" || exit $?
    compare_keyed macros "$machine, $dir" "$abi/iccheci-$machine.macros" "$macros" || failed=1
  fi
  if wanted layout; then
    local layout
    layout="$(probe_layout "$machine" "$cc" "$dir")" || exit $?
    compare_keyed layout "$machine, $dir" "$abi/iccheci-$machine.layout" "$layout" || failed=1
  fi
  return $failed
}

elf_library() {  # the shared library of a Linux build tree
  local lib="$1/lib/$soname"
  [ -e "$lib" ] || die "no $lib: build the linux preset first"
  readlink -f "$lib"
}

check_linux() {
  local dir="$1" lib failed=0
  lib="$(elf_library "$dir")"
  if wanted soname; then
    local got
    got="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')"
    if [ "$got" != "$soname" ]; then
      echo "check-abi: $lib: SONAME is '$got', not $soname" >&2
      failed=1
    fi
  fi
  if wanted interface; then
    check_interface "$dir" "$lib" || failed=1
  fi
  if wanted symbols; then
    check_symbols "$lib" || failed=1
  fi
  check_header linux "$dir" || failed=1
  return $failed
}

check_interface() {  # build_dir library: abidiff against the baseline
  local dir="$1" lib="$2" current rc rc2 report failed=0
  command -v abidw >/dev/null && command -v abidiff >/dev/null ||
    die "abidw and abidiff are needed (Debian's abigail-tools; scripts/setup.sh installs it)"
  [ -f "$baseline_elf" ] || die "no baseline $(shown "$baseline_elf")"
  current="$(mktemp)"
  trap 'rm -f "$current"; trap - RETURN' RETURN
  abidw "${abidw_opts[@]}" --headers-dir "$dir/include" "$lib" >"$current" ||
    die "abidw could not read $lib (built with -g?)"
  report="$(abidiff --no-show-locs "$baseline_elf" "$current" 2>&1)"
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "check-abi: $soname ($dir): the same interface as $(shown "$baseline_elf")"
  elif [ $((rc & 3)) -ne 0 ]; then
    echo "$report" >&2
    die "abidiff failed ($rc) on $(shown "$baseline_elf") and $lib"
  else
    # A change: compatible only if, with additions left out, none is left.
    local rest
    rest="$(abidiff --no-show-locs --no-added-syms "$baseline_elf" "$current" 2>&1)"
    rc2=$?
    if [ $rc2 -eq 0 ] && [ $((rc & 8)) -eq 0 ]; then
      echo "$report"
      renew_note "$soname ($dir)"
    else
      echo "check-abi: $soname ($dir): incompatible with $(shown "$baseline_elf"):" >&2
      echo "$rest" >&2
      failed=1
    fi
  fi
  return $failed
}

check_symbols() {  # library: the symbols file names every exported symbol, and no other
  local lib="$1" failed=0
  [ -f "$symbols" ] || die "no baseline $(shown "$symbols")"
  local exported listed
  exported="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' | sort)"
  listed="$(sed -n 's/^ \([^@ ]*\)@[^ ]* .*/\1/p' "$symbols" | sort)"
  local missing extra
  missing="$(comm -13 <(echo "$exported") <(echo "$listed"))"
  extra="$(comm -23 <(echo "$exported") <(echo "$listed"))"
  if [ -n "$missing" ]; then
    echo "check-abi: $(shown "$symbols") lists what $soname does not export:" $missing >&2
    failed=1
  fi
  if [ -n "$extra" ]; then
    echo "check-abi: $soname exports what $(shown "$symbols") does not list" \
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
  local machine="$1" dir="$2" dll failed=0
  dll="$dir/bin/iccheci.dll"
  [ -f "$dll" ] || die "no $dll: build the $([ "$machine" = x86 ] && echo win32 || echo win64) preset first"
  if wanted exports; then
    check_exports "$machine" "$dir" "$dll" || failed=1
  fi
  check_header "$machine" "$dir" || failed=1
  return $failed
}

check_exports() {  # machine build_dir dll: the export table against the baseline
  local machine="$1" dir="$2" dll="$3" objdump baseline failed=0
  case "$machine" in
    x86) objdump=i686-w64-mingw32-objdump ;;
    x64) objdump=x86_64-w64-mingw32-objdump ;;
  esac
  objdump="${ICC_ABI_OBJDUMP:-$objdump}"
  command -v "$objdump" >/dev/null || die "$objdump is needed (mingw-w64's binutils)"
  baseline="$abi/iccheci-$machine.def"
  [ -f "$baseline" ] || die "no baseline $(shown "$baseline")"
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
      echo "check-abi: iccheci.dll ($machine, $dir): export $name of $(shown "$baseline") is gone ($why)" >&2
    done
    failed=1
  fi
  if [ $failed -eq 0 ]; then
    if [ -n "$extra" ]; then
      echo "check-abi: iccheci.dll ($machine): new exports:" $extra
      renew_note "iccheci.dll ($machine, $dir)"
    else
      echo "check-abi: iccheci.dll ($machine, $dir): the same exports as $(shown "$baseline")"
    fi
  fi
  return $failed
}

write_header_baselines() {  # machine build_dir
  local machine="$1" dir="$2" cc macros layout
  cc="$(build_cc "$dir")" || exit $?
  macros="$(public_macros "$cc" "$dir")" || exit $?
  layout="$(probe_layout "$machine" "$cc" "$dir")" || exit $?
  { echo "# The public macros of include/iccheci.h for $machine at the last release (scripts/check-abi.sh)."
    printf '%s\n' "$macros"
  } >"$abi/iccheci-$machine.macros"
  { echo "# The layout of the public types for $machine at the last release (scripts/check-abi.sh)."
    printf '%s\n' "$layout"
  } >"$abi/iccheci-$machine.layout"
  echo "check-abi: wrote $(shown "$abi/iccheci-$machine.macros") and $(shown "$abi/iccheci-$machine.layout")"
}

write_baseline() {
  local lib
  lib="$(elf_library "$root/build/linux")"
  local m dir objdump
  for m in x86 x64; do
    if [ $m = x86 ]; then dir="$root/build/win32"; else dir="$root/build/win64"; fi
    [ -f "$dir/bin/iccheci.dll" ] || die "no $dir/bin/iccheci.dll: build every preset before renewing"
  done
  abidw "${abidw_opts[@]}" --headers-dir "$root/build/linux/include" "$lib" >"$baseline_elf" ||
    die "abidw could not read $lib"
  echo "check-abi: wrote $(shown "$baseline_elf")"
  write_header_baselines linux "$root/build/linux"
  for m in x86 x64; do
    if [ $m = x86 ]; then dir="$root/build/win32"; objdump=i686-w64-mingw32-objdump
    else dir="$root/build/win64"; objdump=x86_64-w64-mingw32-objdump; fi
    { echo "; The export table of the $m iccheci.dll at the last release (scripts/check-abi.sh)."
      echo "LIBRARY iccheci.dll"
      echo "EXPORTS"
      pe_exports "$objdump" "$dir/bin/iccheci.dll" | sed 's/^/  /'
    } >"$abi/iccheci-$m.def"
    echo "check-abi: wrote $(shown "$abi/iccheci-$m.def")"
    write_header_baselines $m "$dir"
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
