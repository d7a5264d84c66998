#!/usr/bin/env bash
# The release, as a user gets it. Makes it with scripts/release.sh in a
# temporary directory (taking the Windows builds that the test run made, see
# ICC_RELEASE_WINDOWS_BUILDS), then:
#   - checks SHA256SUMS and runs lintian on the four packages: no error, and
#     every warning listed in docs/packaging.md;
#   - installs the four packages into a throwaway overlay of the root file
#     system (a private mount namespace, chrooted), and there, from /usr
#     alone: builds a C consumer with pkg-config and a C++ one with
#     find_package, runs icctool against iccsim, imports the Python package
#     and calls it, and finds `man icctool`;
#   - unpacks the Windows zip and runs its x86 and x64 icctool.exe against its
#     iccsim.exe under Wine, from the unpacked folder with no other path set;
#   - follows docs/guide.md's "Windows hosts under Wine": cross-builds a host
#     against the zip's CMake package (-Diccheci_DIR=), statically linked,
#     and runs it under Wine with WINEPATH set to the zip's bin/.
# Runs as root (for the mount namespace). Run by scripts/test.sh after the
# linux, win32 and win64 presets, whose Wine prefixes it uses.
#   tests/release/release_test.sh            reuses build/win32 and build/win64
#   ICC_RELEASE_WINDOWS_BUILDS= tests/release/release_test.sh   builds everything
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/tests/release"
fail() { echo "release_test: FAIL: $*" >&2; exit 1; }
step() { echo "--- release_test: $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root, for the overlay in a private mount namespace"
tmp="$(mktemp -d /tmp/iccheci-release.XXXXXX)"
wine_pids=()
cleanup() {
  local pid
  for pid in "${wine_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ ${#wine_pids[@]} -gt 0 ]; then
    WINEPREFIX="$root/build/win32/wineprefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$root/build/win64/wineprefix" wineserver -k 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export ICC_RELEASE_WINDOWS_BUILDS="${ICC_RELEASE_WINDOWS_BUILDS-$root/build}"
"$root/scripts/release.sh" "$tmp/dist"
dist="$tmp/dist"
version="$(sed -n 's/^project(iccheci VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

step "SHA256SUMS"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
[ "$(wc -l <"$dist/SHA256SUMS")" -eq 7 ] || fail "SHA256SUMS should name 7 files"

step "the NuGet package"
nupkg="$dist/Iccheci.Net.$version.nupkg"
[ -f "$nupkg" ] || fail "no $nupkg"
unzip -p "$nupkg" Iccheci.Net.nuspec | grep -qF "<version>$version</version>" ||
  fail "the nupkg's .nuspec does not give version $version"
for f in lib/net45/Iccheci.Net.dll lib/net45/Iccheci.Net.xml runtimes/win-x86/native/iccheci.dll \
         runtimes/win-x64/native/iccheci.dll runtimes/linux-x64/native/libiccheci.so.0; do
  unzip -l "$nupkg" "$f" >/dev/null 2>&1 || fail "the nupkg has no $f"
done

step "the packages' fields"
field() { dpkg-deb -f "$1" "$2"; }
deb() { ls "$dist"/"$1"_"$version"-*_*.deb 2>/dev/null | head -n 1; }
lib="$(deb libiccheci0)"; dev="$(deb libiccheci-dev)"; tools="$(deb iccheci-tools)"; py="$(deb python3-iccheci)"
for f in "$lib" "$dev" "$tools" "$py"; do [ -n "$f" ] || fail "a package is missing from $dist"; done
debver="$(field "$lib" Version)"
[[ "$debver" == "$version"-* ]] || fail "libiccheci0 has version $debver"
[ "$(field "$py" Architecture)" = all ] || fail "python3-iccheci is not Architecture: all"
field "$dev" Depends | grep -qF "libiccheci0 (= $debver)" || fail "libiccheci-dev does not depend on libiccheci0 (= $debver)"
field "$tools" Depends | grep -qF "libiccheci0" || fail "iccheci-tools does not depend on libiccheci0"
field "$py" Depends | grep -qF "libiccheci0" && field "$py" Depends | grep -qw python3 ||
  fail "python3-iccheci does not depend on libiccheci0 and python3"
# The runtime package: the library only, with its symbols file.
libfiles="$(dpkg-deb -c "$lib" | awk '{print $6}' | grep -v '/$' | grep -v '^./usr/share/doc/libiccheci0/')"
[ "$(echo "$libfiles" | sed 's|.*/||' | sort | tr '\n' ' ')" = "libiccheci.so.0 libiccheci.so.$version " ] ||
  fail "libiccheci0 holds more than the library: $libfiles"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -qx './symbols' || fail "libiccheci0 has no symbols file"

step "lintian"
lint="$(lintian --tag-display-limit 0 "$lib" "$dev" "$tools" "$py" 2>&1 | grep -E '^[EWI]: ' | sort -u || true)"
echo "$lint"
if echo "$lint" | grep -q '^E: '; then fail "lintian reports errors"; fi
# Each warning's tag is explained in docs/packaging.md.
while IFS= read -r tag; do
  [ -n "$tag" ] || continue
  grep -q "\`$tag\`" "$root/docs/packaging.md" || fail "lintian warning $tag is not explained in docs/packaging.md"
done < <(echo "$lint" | sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' | sort -u)

step "installing the packages in an overlay of / and using them from /usr"
inside="$tmp/inside.sh"
cat >"$inside" <<'EOF'
set -euo pipefail
cd /root/release
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset ICCHECI_LIBRARY PYTHONPATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
dpkg -i debs/*.deb >/dev/null
cc -Wall -Wextra -Werror consumer/consumer.c $(pkg-config --cflags --libs iccheci) -o consumer_c
cmake -S consumer -B consumer-build >/dev/null
cmake --build consumer-build >/dev/null
export XDG_RUNTIME_DIR="$(mktemp -d)"
iccsim -q 2>iccsim.log &
sim=$!
for i in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/heci" ] && break; sleep 0.05; done
icctool --json get-profile
./consumer_c
./consumer-build/consumer_cxx
python3 -c '
import iccheci
with iccheci.open_stub() as ch:
    print("python:", iccheci.library().found_by, iccheci.library_version(), ch.get_profile(timeout_ms=1000))
'
man -w icctool
# Wireshark finds the extcap and the dissector with nothing set up.
tshark -D 2>/dev/null | grep -q 'iccheci-run (' || { echo "tshark -D lists no iccheci-run" >&2; exit 1; }
icctool --pcap session.pcapng get-profile >/dev/null
tshark -r session.pcapng 2>/dev/null | grep -q 'get-profile → profile' ||
  { echo "tshark does not decode icctool's capture by itself" >&2; exit 1; }
kill "$sim"
wait "$sim" 2>/dev/null || true
EOF
mkdir -p "$tmp/release/debs"
cp "$lib" "$dev" "$tools" "$py" "$tmp/release/debs/"
cp -r "$here/consumer" "$tmp/release/consumer"
cp "$inside" "$tmp/release/inside.sh"
unshare --mount --propagation private bash -euo pipefail -c '
  tmp="$1"; ovl="$tmp/overlay"
  mkdir -p "$ovl"
  mount -t tmpfs tmpfs "$ovl"
  mkdir -p "$ovl/upper" "$ovl/work" "$ovl/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/upper,workdir=$ovl/work" "$ovl/merged"
  m="$ovl/merged"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs tmpfs "$m/tmp"
  mkdir -p "$m/root/release"
  cp -r "$tmp/release/." "$m/root/release/"
  chroot "$m" /bin/bash /root/release/inside.sh
' _ "$tmp" || fail "the installed packages did not work from /usr (above)"
for p in libiccheci0 libiccheci-dev iccheci-tools python3-iccheci; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed on the machine itself: the overlay leaked"
  fi
done
[ ! -e /usr/bin/icctool ] || fail "/usr/bin/icctool exists on the machine itself"

step "the Windows zip"
sdk="$tmp/sdk"
mkdir -p "$sdk"
unzip -q "$dist/iccheci-$version-windows.zip" -d "$sdk"
top="$sdk/iccheci-$version-windows"
[ "$(ls "$sdk")" = "iccheci-$version-windows" ] || fail "the zip has more than one top folder: $(ls "$sdk")"
for f in include/iccheci.h include/iccheci.hpp include/iccheci_version.h README.md LICENSE CHANGELOG.md \
         docs/html/index.html docs/man/icctool.txt docs/man/iccsim.txt \
         wireshark/iccheci.lua wireshark/README.md x86/bin/iccheci-extcap.exe x64/bin/iccheci-extcap.exe; do
  [ -f "$top/$f" ] || fail "the zip has no $f"
done
for a in x86 x64; do
  for f in bin/iccheci.dll bin/icctool.exe bin/iccsim.exe lib/libiccheci.dll.a lib/iccheci.lib lib/iccheci.def \
           lib/cmake/iccheci/iccheci-config.cmake lib/cmake/iccheci/iccheci-config-version.cmake lib/pkgconfig/iccheci.pc; do
    [ -f "$top/$a/$f" ] || fail "the zip has no $a/$f"
  done
  # pkg-config from the unpacked zip names its include/.
  inc="$(PKG_CONFIG_LIBDIR="$top/$a/lib/pkgconfig" pkg-config --cflags iccheci | sed 's/^-I//; s/ *$//')"
  [ -f "$inc/iccheci.h" ] || fail "pkg-config from $a/lib/pkgconfig gives $inc, which has no iccheci.h"
done

# One Wine prefix per bitness, the ones the test run made.
wine_env() {  # wine_env x86|x64: sets WINEPREFIX, WINEARCH and $wine
  export WINEDEBUG=-all DISPLAY=
  if [ "$1" = x64 ]; then
    export WINEPREFIX="$root/build/win64/wineprefix" WINEARCH=win64
    wine=/usr/lib/wine/wine64; [ -x "$wine" ] || wine=wine64
  else
    export WINEPREFIX="$root/build/win32/wineprefix"; unset WINEARCH
    wine=wine
  fi
  [ -f "$WINEPREFIX/system.reg" ] || fail "no Wine prefix $WINEPREFIX (run the win32 and win64 presets first)"
  # One Wine server for the steps, its services started now, with no pipe of ours.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  "$wine" cmd /c exit >/dev/null 2>&1 </dev/null || true
}
# retry OUT CMD...: runs CMD until it succeeds, while the simulator starts (at
# most 40 tries), its output in the file OUT. Never through a pipe of ours:
# a Wine service started by the program would keep the pipe open.
retry() {
  local out="$1" i; shift
  for i in $(seq 40); do
    if "$@" >"$out" 2>&1 </dev/null; then cat "$out"; return 0; fi
    sleep 0.5
  done
  cat "$out" >&2
  return 1
}

for a in x86 x64; do
  step "$a: icctool.exe against iccsim.exe under Wine, from the unpacked folder"
  wine_env "$a"
  (cd "$top/$a/bin" && exec env -u WINEPATH "$wine" iccsim.exe --exit-after 2 -q \
     >"$tmp/iccsim-$a.log" 2>&1 </dev/null) &
  wine_pids+=($!)
  (cd "$top/$a/bin" && retry "$tmp/icctool-$a.out" env -u WINEPATH "$wine" icctool.exe --json get-profile) ||
    fail "$a icctool.exe get-profile under Wine failed (above)"
  grep -q '"profile"' "$tmp/icctool-$a.out" || fail "$a icctool.exe printed no profile"

  step "$a: a host cross-built against the zip's CMake package, run with WINEPATH"
  if [ "$a" = x86 ]; then tc="$here/host/toolchain-i686.cmake"; objdump=i686-w64-mingw32-objdump
  else tc="$here/host/toolchain-x86_64.cmake"; objdump=x86_64-w64-mingw32-objdump; fi
  cmake -S "$here/host" -B "$tmp/host-$a" -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -Diccheci_DIR="$top/$a/lib/cmake/iccheci" >"$tmp/host-$a.log" 2>&1 &&
    cmake --build "$tmp/host-$a" >>"$tmp/host-$a.log" 2>&1 ||
    { cat "$tmp/host-$a.log" >&2; fail "the $a host did not build against the zip"; }
  imports="$("$objdump" -p "$tmp/host-$a/host.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')"
  case "$imports" in *libstdc++*|*libgcc*|*libwinpthread*) fail "the $a host imports a compiler runtime: $imports" ;; esac
  (cd "$tmp" && WINEPATH="$top/$a/bin" retry "$tmp/host-$a.out" "$wine" "$tmp/host-$a/host.exe") ||
    fail "the $a host under Wine failed (above)"
  grep -q "host: iccheci $version, profile" "$tmp/host-$a.out" || fail "the $a host printed no profile"
  # iccsim.exe ends after its two clients; if not within 10 s, it is stopped.
  for i in $(seq 100); do kill -0 "${wine_pids[-1]}" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "${wine_pids[-1]}" 2>/dev/null; then
    cat "$tmp/iccsim-$a.log" >&2
    fail "$a iccsim.exe did not end after its two clients"
  fi
  wineserver -k 2>/dev/null || true
done
echo "release_test: passed"
