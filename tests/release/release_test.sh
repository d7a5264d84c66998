#!/usr/bin/env bash
# The release, as a user gets it. Makes it with scripts/release.sh in a
# temporary directory (taking the Windows builds that the test run made, see
# ICC_RELEASE_WINDOWS_BUILDS), signed with a throwaway key, then:
#   - first, that a failing step of release.sh says which (a planted failure
#     of reuse and of gzip), and that it leaves in OUTDIR the files it does
#     not make;
#   - checks SHA256SUMS and the Ansible collection's manifest; the signatures with scripts/verify-release.sh, and
#     that one changed byte of an artefact, and of a signature, is caught;
#     the SBOMs against the CycloneDX schema and the files; every digest of
#     the provenance; each package's Installed-Size against its files; that
#     the notices of the zip, the nupkg and each package name every component
#     that their binaries embed;
#   - runs lintian on the five packages: no error, and
#     every warning listed in docs/packaging.md;
#   - installs the five packages into a throwaway overlay of the root file
#     system (a private mount namespace, chrooted), and there, from /usr
#     alone: builds a C consumer with pkg-config and a C++ one with
#     find_package, runs icctool against iccsim, imports the Python package
#     and calls it, and finds `man icctool`; then follows the installed docs
#     as a package user reads them, each in an empty directory with a bare
#     environment: the section "With the Debian packages" of the installed
#     "Start here" page (iccsim, pkg-config, find_package, Python) and the
#     installed Python example's own instructions;
#   - unpacks the Windows zip and runs its x86 and x64 icctool.exe against its
#     iccsim.exe under Wine, from the unpacked folder with no other path set;
#   - cross-builds a host against the zip's CMake package with the toolchain
#     file of docs/guide.md's "Windows hosts under Wine" (-Diccheci_DIR=),
#     statically linked, and runs it under Wine with WINEPATH set to the
#     zip's bin/;
#   - follows the zip's own README.md, for x86 and then x64, in an empty
#     directory with a bare environment and a new Wine prefix: the host it
#     gives, built with CMake and with pkg-config, run under Wine against
#     iccsim.exe.
# The recipes are taken from the documents themselves (recipe.py), so what
# runs is what the user reads.
# Runs as root (for the mount namespace). Run by scripts/test.sh after the
# linux, win32 and win64 presets, whose Wine prefixes it uses.
#   tests/release/release_test.sh            reuses build/win32 and build/win64
#   ICC_RELEASE_WINDOWS_BUILDS= tests/release/release_test.sh   builds everything
#   ICC_RELEASE_TEST_TMPFS=1 tests/release/release_test.sh      and releases the
#       same commit again from a clone on a tmpfs: the same SHA256SUMS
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
  if [ -d "$tmp/home/.wine-iccheci" ]; then
    WINEPREFIX="$tmp/home/.wine-iccheci" wineserver -k 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# A throwaway signing key, in a keyring of its own.
export GNUPGHOME="$tmp/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "iccheci release test <release-test@iccheci.invalid>" \
  ed25519 sign never 2>"$tmp/gpg.log" || { cat "$tmp/gpg.log" >&2; fail "gpg could not make a throwaway key"; }
fpr="$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
gpg --batch --armor --export "$fpr" >"$tmp/release-key.asc"

export ICC_RELEASE_WINDOWS_BUILDS="${ICC_RELEASE_WINDOWS_BUILDS-$root/build}"

step "release.sh's failures name their step, and leave others' files in OUTDIR"
fake="$tmp/fake-bin"
mkdir -p "$fake" "$tmp/failing"
touch "$tmp/failing/someone-else.deb" "$tmp/failing/someone-else.nupkg" "$tmp/failing/SHA256SUMS.txt"
printf '#!/bin/sh\necho "reuse: planted failure" >&2\nexit 1\n' >"$fake/reuse"
printf '#!/bin/sh\nexit 3\n' >"$fake/gzip"
chmod +x "$fake/reuse" "$fake/gzip"
# tool to fail | what release.sh must say
while IFS='|' read -r tool want; do
  rm -rf "$fake/active" && mkdir "$fake/active" && ln -s "$fake/$tool" "$fake/active/$tool"
  if PATH="$fake/active:$PATH" ICC_RELEASE_WINDOWS_BUILDS="$ICC_RELEASE_WINDOWS_BUILDS" \
       "$root/scripts/release.sh" "$tmp/failing" >"$tmp/failing.log" 2>&1; then
    fail "release.sh passed with a failing $tool"
  fi
  grep -qF "$want" "$tmp/failing.log" || { cat "$tmp/failing.log" >&2; fail "with a failing $tool, release.sh did not say: $want"; }
  echo "a failing $tool: $(grep -F "$want" "$tmp/failing.log" | head -n 1)"
done <<'ROWS'
reuse|release: the sources: the sources are not REUSE-compliant
gzip|release: the sources: failed (exit 3)
ROWS
for f in someone-else.deb someone-else.nupkg SHA256SUMS.txt; do
  [ -f "$tmp/failing/$f" ] || fail "release.sh deleted $f, which it did not make"
done
# Windows builds of another commit, or of a tree with changes, are refused
# before anything is built: copies of the builds' binaries under stamps that say so.
head="$(git -C "$root" rev-parse HEAD)"
while IFS='|' read -r stamp want; do
  stale="$tmp/stale"
  rm -rf "$stale"
  for w in win32 win64; do
    mkdir -p "$stale/$w/bin" "$stale/$w/lib" "$stale/$w/dotnet"
    if [ -n "$stamp" ]; then
      printf '%b' "$stamp" >"$stale/$w/source-commit"
      touch -d '2000-01-01' "$stale/$w/source-commit"
    fi
    for f in bin/iccheci.dll bin/icctool.exe bin/iccsim.exe lib/libiccheci.dll.a lib/iccheci.lib \
             dotnet/Iccheci.Net.dll dotnet/Iccheci.Net.xml; do
      touch -d '1999-01-01' "$stale/$w/$f"
    done
  done
  if ICC_RELEASE_WINDOWS_BUILDS="$stale" "$root/scripts/release.sh" "$tmp/failing" >"$tmp/failing.log" 2>&1; then
    fail "release.sh took Windows builds stamped '$stamp'"
  fi
  grep -qF "$want" "$tmp/failing.log" || { cat "$tmp/failing.log" >&2; fail "release.sh did not say: $want"; }
  ! grep -q '^=== build' "$tmp/failing.log" || fail "release.sh built before it refused the Windows builds"
  echo "stamped '${stamp//\\n/; }': $(grep -F "$want" "$tmp/failing.log" | head -n 1)"
done <<ROWS
commit 0123456789abcdef0123456789abcdef01234567\ntree clean\n|was built from 0123456789abcdef0123456789abcdef01234567, not HEAD
commit $head\ntree modified\n|was built from a tree with changes
|has no source stamp
ROWS

step "the release, signed with the throwaway key"
ICC_RELEASE_SIGNING_KEY="$fpr" "$root/scripts/release.sh" "$tmp/dist"
dist="$tmp/dist"
version="$(sed -n 's/^project(iccheci VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

step "SHA256SUMS"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
# It names every file of the release but itself and the signatures.
listed="$(sed 's/^[0-9a-f]*  //' "$dist/SHA256SUMS" | LC_ALL=C sort)"
present="$(cd "$dist" && ls | grep -v -e '\.asc$' -e '^SHA256SUMS$' | LC_ALL=C sort)"
[ "$listed" = "$present" ] || fail "SHA256SUMS names $(echo $listed), the release holds $(echo $present)"

step "the Ansible collection"
coll="$dist/iccheci-firmware-$version.tar.gz"
[ -f "$coll" ] || fail "no $coll"
tar -xzOf "$coll" MANIFEST.json | python3 -c 'import json, sys
m = json.load(sys.stdin)["collection_info"]
sys.exit((m["namespace"], m["name"], m["version"]) != ("iccheci", "firmware", sys.argv[1]))' "$version" ||
  fail "the collection's MANIFEST.json does not name iccheci.firmware $version"
for m in facts profile clock_enables register_lock command; do
  tar -tzf "$coll" | grep -x "plugins/modules/iccheci_$m.py" >/dev/null || fail "the collection has no module iccheci_$m"
done

step "the signatures, and a changed byte of an artefact and of a signature"
"$root/scripts/verify-release.sh" "$dist" "$tmp/release-key.asc" || fail "the release's signatures do not verify"
tampered="$tmp/tampered"
cp -r "$dist" "$tampered"
zipfile="iccheci-$version-windows.zip"
nupkgfile="Iccheci.Net.$version.nupkg"
python3 - "$tampered/$zipfile" "$tampered/$nupkgfile.asc" <<'PY'
import sys
a, sig = sys.argv[1], sys.argv[2]
with open(a, "r+b") as f:          # one byte in the middle of the zip
    f.seek(len(f.read()) // 2); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 0x01]))
lines = open(sig).read().split("\n")  # one letter of the signature's body
i = next(n for n, l in enumerate(lines) if l and not l.startswith("-----") and ":" not in l and len(l) > 20)
c = lines[i][10]
lines[i] = lines[i][:10] + ("B" if c != "B" else "C") + lines[i][11:]
open(sig, "w").write("\n".join(lines))
PY
if "$root/scripts/verify-release.sh" "$tampered" "$tmp/release-key.asc" 2>"$tmp/tamper.err"; then
  fail "verify-release.sh passed a release with a changed artefact and a changed signature"
fi
cat "$tmp/tamper.err"
grep -q "FAILED: $zipfile: its SHA-256" "$tmp/tamper.err" || fail "the changed $zipfile was not named by its checksum"
grep -q "FAILED: $zipfile: its signature" "$tmp/tamper.err" || fail "the changed $zipfile was not named by its signature"
grep -q "FAILED: $nupkgfile: its signature" "$tmp/tamper.err" || fail "the changed $nupkgfile.asc was not named"

step "the SBOMs, the provenance, Installed-Size"
/usr/bin/python3 "$here/check_trust.py" sboms "$dist" "$root/build/schemas/cyclonedx-library-10.3.0"
/usr/bin/python3 "$here/check_trust.py" provenance "$dist" "$(git -C "$root" rev-parse HEAD)"
/usr/bin/python3 "$here/check_trust.py" installed-size "$dist"/*.deb

step "the notices name what the binaries embed"
unpacked="$tmp/unpacked"
mkdir -p "$unpacked/zip" "$unpacked/nupkg"
unzip -q "$dist/$zipfile" -d "$unpacked/zip"
unzip -q "$dist/$nupkgfile" -d "$unpacked/nupkg"
rb="$root/build/release"
scan="$tmp/embedded.json"
python3 "$root/scripts/release/notices.py" scan "$scan" "$zipfile" "$unpacked/zip/iccheci-$version-windows" \
  "x86=$ICC_RELEASE_WINDOWS_BUILDS/win32" "x64=$ICC_RELEASE_WINDOWS_BUILDS/win64" "docs=$rb/linux"
/usr/bin/python3 "$here/check_trust.py" notices "$unpacked/zip/iccheci-$version-windows/THIRD-PARTY-NOTICES" "$scan" "$zipfile"
python3 "$root/scripts/release/notices.py" scan "$scan" "$nupkgfile" "$unpacked/nupkg" \
  "lib=$ICC_RELEASE_WINDOWS_BUILDS/win32" "runtimes/win-x86=$ICC_RELEASE_WINDOWS_BUILDS/win32" \
  "runtimes/win-x64=$ICC_RELEASE_WINDOWS_BUILDS/win64" "runtimes/linux-x64=$rb/linux"
/usr/bin/python3 "$here/check_trust.py" notices "$unpacked/nupkg/THIRD-PARTY-NOTICES" "$scan" "$nupkgfile"
unzip -p "$dist/$nupkgfile" Iccheci.Net.nuspec | grep -F '<license type="expression">MIT</license>' >/dev/null ||
  fail "the nupkg's .nuspec has no <license>"
for d in "$dist"/libiccheci0_*.deb "$dist"/libiccheci-dev_*.deb "$dist"/iccheci-tools_*.deb; do
  p="$(basename "$d" | cut -d_ -f1)"
  dpkg-deb -x "$d" "$unpacked/$p"
  python3 "$root/scripts/release/notices.py" scan "$scan" "$(basename "$d")" "$unpacked/$p" ".=$rb/linux"
  /usr/bin/python3 "$here/check_trust.py" notices "$unpacked/$p/usr/share/doc/$p/copyright" "$scan" "$(basename "$d")"
done

step "the NuGet package"
nupkg="$dist/Iccheci.Net.$version.nupkg"
[ -f "$nupkg" ] || fail "no $nupkg"
unzip -p "$nupkg" Iccheci.Net.nuspec | grep -F "<version>$version</version>" >/dev/null ||
  fail "the nupkg's .nuspec does not give version $version"
for f in lib/net45/Iccheci.Net.dll lib/net45/Iccheci.Net.xml runtimes/win-x86/native/iccheci.dll \
         runtimes/win-x64/native/iccheci.dll runtimes/linux-x64/native/libiccheci.so.0; do
  unzip -l "$nupkg" "$f" >/dev/null 2>&1 || fail "the nupkg has no $f"
done

step "the packages' fields"
field() { dpkg-deb -f "$1" "$2"; }
deb() { ls "$dist"/"$1"_"$version"-*_*.deb 2>/dev/null | head -n 1; }
lib="$(deb libiccheci0)"; dev="$(deb libiccheci-dev)"; tools="$(deb iccheci-tools)"; py="$(deb python3-iccheci)"
doc="$(deb iccheci-doc)"
for f in "$lib" "$dev" "$tools" "$py" "$doc"; do [ -n "$f" ] || fail "a package is missing from $dist"; done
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
# (grep reads the whole list: with -q it could end before tar, which pipefail counts as a failure.)
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -x './symbols' >/dev/null || fail "libiccheci0 has no symbols file"
# The reference is iccheci-doc's, which the packages of its readers suggest and
# their descriptions name.
[ "$(field "$doc" Architecture)" = all ] || fail "iccheci-doc is not Architecture: all"
[ "$(field "$doc" Section)" = doc ] || fail "iccheci-doc is not in the section doc"
docfiles="$(dpkg-deb -c "$doc" | awk '{print $6}')"
for f in index.html start.html python/index.html; do
  echo "$docfiles" | grep -qx "./usr/share/doc/iccheci/html/$f" || fail "iccheci-doc has no /usr/share/doc/iccheci/html/$f"
done
for f in "$dev" "$tools" "$py"; do
  p="$(field "$f" Package)"
  field "$f" Suggests | grep -qw iccheci-doc || fail "$p does not suggest iccheci-doc"
  field "$f" Description | tr -s ' \n' '  ' | grep -qF "iccheci-doc (/usr/share/doc/iccheci/html/" ||
    fail "$p's description does not say that the reference is in iccheci-doc"
  if dpkg-deb -c "$f" | awk '{print $6}' | grep -q '/html/'; then fail "$p holds html pages; they are iccheci-doc's"; fi
done

step "lintian"
lint="$(lintian --tag-display-limit 0 "$lib" "$dev" "$tools" "$py" "$doc" 2>&1 | grep -E '^[EWI]: ' | sort -u || true)"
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
# However a step below fails, the simulator does not outlive it.
trap 'kill "$sim" 2>/dev/null || true' EXIT
for i in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/heci" ] && break; sleep 0.05; done
icctool --json get-profile
# The .pc file names /usr, which pkg-config knows for the system's own.
flags="$(pkg-config --cflags --libs iccheci | sed "s/ *$//")"
[ "$flags" = "-liccheci" ] || { echo "pkg-config --cflags --libs iccheci gives \"$flags\", not -liccheci"; exit 1; }
./consumer_c
./consumer-build/consumer_cxx
python3 -c '
import iccheci
with iccheci.open_stub() as ch:
    print("python:", iccheci.library().found_by, iccheci.library_version(), ch.get_profile(timeout_ms=1000))
'
man -w icctool
# The example suite of docs/testing.md, with the pytest plugin found by its
# entry point in the installed python3-iccheci, and iccsim from /usr/bin.
python3 -m pytest -p no:cacheprovider -v example_suite >pytest.out 2>&1 || { cat pytest.out; exit 1; }
cat pytest.out
grep -q '^plugins: .*iccheci-' pytest.out || { echo "the pytest plugin was not found by its entry point"; exit 1; }
# Wireshark finds the extcap and the dissector with nothing set up.
tshark -D 2>/dev/null | grep 'iccheci-run (' >/dev/null || { echo "tshark -D lists no iccheci-run" >&2; exit 1; }
icctool --pcap session.pcapng get-profile >/dev/null
tshark -r session.pcapng 2>/dev/null | grep 'get-profile → profile' >/dev/null ||
  { echo "tshark does not decode icctool's capture by itself" >&2; exit 1; }
kill "$sim"
wait "$sim" 2>/dev/null || true
unset XDG_RUNTIME_DIR

# follow WHAT DOC SECTION: DOC's recipe under SECTION, run in an empty
# directory with nothing but HOME and PATH set; prints what it printed.
follow() {
  local dir
  echo "--- release_test: following $1 ($2, \"$3\") in an empty directory"
  dir="$(mktemp -d /tmp/follow.XXXXXX)"
  python3 /root/release/recipe.py "$2" "$3" --out "$dir" >"$dir.sections" ||
    { cat "$dir.sections"; echo "no recipe for $1"; return 1; }
  if ! (cd "$dir" && exec env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 \
        timeout -k 5 300 bash /root/release/run_recipe.sh) >"$dir.log" 2>&1 </dev/null; then
    cat "$dir.log"; echo "following $1 failed (above)"; return 1
  fi
  grep -E '^(mytool: |[{]"schema_version"|[0-9]+[.][0-9]+[.][0-9]+ |profile |clock enables )' "$dir.log" || true
  out="$dir.log"
}
follow '"Start here"' /usr/share/doc/iccheci/html/start.html "With the Debian packages"
[ "$(grep -c "^mytool: iccheci $VERSION, profile [0-9]" "$out")" -eq 2 ] ||
  { echo '"Start here": the pkg-config and the CMake host did not both print their profile'; exit 1; }
grep -q '"profile"' "$out" || { echo '"Start here": icctool printed no profile'; exit 1; }
grep -q "^$VERSION " "$out" || { echo '"Start here": the Python line printed no version'; exit 1; }
grep -q '^profile [0-9]' "$out" || { echo '"Start here": the Python example printed no profile'; exit 1; }
follow "the Python example" /usr/share/doc/iccheci/examples/python/stub_session.py "With the Debian packages"
grep -q '^clock enables set to' "$out" || { echo "the Python example did not set the clock enables"; exit 1; }
EOF
mkdir -p "$tmp/release/debs"
cp "$lib" "$dev" "$tools" "$py" "$doc" "$tmp/release/debs/"
cp -r "$here/consumer" "$tmp/release/consumer"
cp "$here/recipe.py" "$here/run_recipe.sh" "$tmp/release/"
sed -i "1i VERSION=$version" "$inside"
cp -r "$root/tests/sim/example" "$tmp/release/example_suite"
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
for p in libiccheci0 libiccheci-dev iccheci-tools python3-iccheci iccheci-doc; do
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
         schema/icctool-output.schema.json schema/icctool-record.schema.json \
         wireshark/iccheci.lua wireshark/README.md x86/bin/iccheci-extcap.exe x64/bin/iccheci-extcap.exe; do
  [ -f "$top/$f" ] || fail "the zip has no $f"
done
cmp -s "$top/wireshark/iccheci.lua" "$root/tools/wireshark/iccheci.lua" || fail "the zip's dissector is not tools/wireshark/iccheci.lua"
for f in "$root"/docs/schema/*.schema.json; do
  cmp -s "$top/schema/$(basename "$f")" "$f" || fail "the zip's schema/$(basename "$f") is not docs/schema's"
done
# The README at the top is the zip's own, for this version, not the sources'.
[ "$(head -n 1 "$top/README.md")" = "# iccheci $version for Windows" ] ||
  fail "the zip's README.md starts with \"$(head -n 1 "$top/README.md")\", not the zip's own title"
if grep -qE 'scripts/(demo|test)\.sh|--preset' "$top/README.md"; then fail "the zip's README.md gives the source tree's commands"; fi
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

# The zip's README, as a new user on Linux follows it: unpacked where its
# first setting says, a new Wine prefix, an empty directory per host, and
# nothing else in the environment. For x64 the README's own 64-bit settings
# replace the 32-bit ones.
home="$tmp/home"
mkdir -p "$home"
unzip -q "$dist/iccheci-$version-windows.zip" -d "$home"
readme="$home/iccheci-$version-windows/README.md"
for a in x86 x64; do
  step "$a: the zip's README.md, followed in an empty directory under Wine"
  dir="$tmp/readme-$a"
  python3 "$here/recipe.py" "$readme" "A host of your own" "With CMake" "On Linux, with MinGW-w64 and Wine" \
    --out "$dir" >"$dir.sections" || { cat "$dir.sections" >&2; fail "no recipe in the zip's README.md"; }
  if [ "$a" = x64 ]; then
    grep -qE '^ARCH=x86 TRIPLET=[^ ]+ +# for a 64-bit host: ARCH=x64 ' "$dir/recipe.sh" ||
      fail "the zip's README.md gives no 64-bit settings beside ARCH=x86"
    sed -i -E 's/^ARCH=x86 TRIPLET=[^ ]+ +# for a 64-bit host: (.*)$/\1/' "$dir/recipe.sh"
  fi
  started=$SECONDS
  (cd "$dir" && exec env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
     timeout -k 10 600 bash "$here/run_recipe.sh") >"$dir.log" 2>&1 </dev/null ||
    { cat "$dir.log" >&2; fail "following the zip's README.md for $a failed (above)"; }
  echo "($((SECONDS - started)) s)"
  grep -E '^mytool: |"profile"' "$dir.log" || true
  [ "$(grep -c "^mytool: iccheci $version, profile [0-9]" "$dir.log")" -eq 2 ] ||
    { cat "$dir.log" >&2; fail "$a: the README's CMake and pkg-config hosts did not both print their profile"; }
  grep -q '"profile"' "$dir.log" || { cat "$dir.log" >&2; fail "$a: the README's icctool.exe printed no profile"; }
  case "$a" in x86) objdump=i686-w64-mingw32-objdump ;; *) objdump=x86_64-w64-mingw32-objdump ;; esac
  for exe in "$dir/build-$a/mytool.exe" "$dir/mytool-$a.exe"; do
    imports="$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')"
    case "$imports" in
      *libstdc++*|*libgcc*|*libwinpthread*) fail "$a: ${exe#"$dir"/}, linked as the README says, imports a compiler runtime: $imports" ;;
      *iccheci.dll*) ;;
      *) fail "$a: ${exe#"$dir"/} does not import iccheci.dll: $imports" ;;
    esac
  done
done
WINEPREFIX="$home/.wine-iccheci" wineserver -k 2>/dev/null || true
# On request (a minute or two more), the same commit released again from a
# clone on a tmpfs, with the same Windows builds: the same bytes, whatever
# the filesystem (Installed-Size above all).
if [ "${ICC_RELEASE_TEST_TMPFS:-0}" = 1 ]; then
  step "a second release, from a clone on a tmpfs: the same SHA256SUMS"
  unshare --mount --propagation private bash -euo pipefail -c '
    root="$1"; tmp="$2"; builds="$3"
    mkdir -p "$tmp/tmpfs"
    mount -t tmpfs tmpfs "$tmp/tmpfs"
    git clone -q --no-hardlinks "$root" "$tmp/tmpfs/iccheci"
    git -C "$tmp/tmpfs/iccheci" checkout -q "$(git -C "$root" rev-parse HEAD)"
    df -T "$tmp/tmpfs/iccheci" | tail -n 1
    ICC_RELEASE_WINDOWS_BUILDS="$builds" "$tmp/tmpfs/iccheci/scripts/release.sh" "$tmp/tmpfs/dist" >"$tmp/second.log" 2>&1 ||
      { tail -n 30 "$tmp/second.log" >&2; exit 1; }
    cp "$tmp/tmpfs/dist/SHA256SUMS" "$tmp/SHA256SUMS.tmpfs"
  ' _ "$root" "$tmp" "$ICC_RELEASE_WINDOWS_BUILDS" || fail "the second release, on a tmpfs, failed (above)"
  echo "first ($(df -T "$dist" | awk 'NR == 2 { print $2 }')):"; cat "$dist/SHA256SUMS"
  echo "second (tmpfs):"; cat "$tmp/SHA256SUMS.tmpfs"
  diff "$dist/SHA256SUMS" "$tmp/SHA256SUMS.tmpfs" || fail "the release made on a tmpfs differs from the first (above)"
fi
echo "release_test: passed"
