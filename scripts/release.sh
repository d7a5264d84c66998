#!/usr/bin/env bash
# Makes the release of the commit that is checked out, into OUTDIR:
#   iccheci-V-windows.zip   the Windows SDK: include/, x86/ and x64/ (bin/, lib/),
#                           docs/ (the HTML reference, the manual pages as text)
#   *.deb                   libiccheci0, libiccheci-dev, iccheci-tools,
#                           python3-iccheci (CPack's DEB generator)
#   iccheci-V.tar.gz        the sources, as git archive gives them
#   Iccheci.Net.V.nupkg     the .NET binding with the native library of each
#                           system (nuget pack)
#   SHA256SUMS              over all of these
# V is the version of project(VERSION). The same commit gives the same bytes:
# times come from the commit (SOURCE_DATE_EPOCH), archives are sorted with
# fixed owners and times, and the builds keep their paths out of the binaries.
#
# The binaries are built from the tarball's sources, unpacked in
# build/release/ (its own build directories: linux, win32, win64), so that
# what ships is what the tarball builds.
#
#   scripts/release.sh dist/
#   ICC_RELEASE_WINDOWS_BUILDS=build scripts/release.sh dist/
#       takes the win32 and win64 builds of build/win32 and build/win64 (as
#       scripts/test.sh made them, from this same clean checkout) instead of
#       building them again
#   ICC_JOBS=N   build jobs (default: every processor)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

die() { echo "release: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: scripts/release.sh OUTDIR"
command -v git >/dev/null || die "git is needed"
git rev-parse --verify -q HEAD >/dev/null || die "$root is not a git checkout with a commit"
for tool in cmake cpack zip unzip gzip sha256sum man i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || die "$tool is needed (scripts/setup.sh installs it)"
done

mkdir -p "$1"
out="$(cd "$1" && pwd)"
jobs=${ICC_JOBS:-$(nproc 2>/dev/null || echo 2)}
reuse="${ICC_RELEASE_WINDOWS_BUILDS:-}"
if [ -n "$reuse" ]; then
  reuse="$(cd "$reuse" && pwd)" || die "ICC_RELEASE_WINDOWS_BUILDS: no directory $ICC_RELEASE_WINDOWS_BUILDS"
  # Builds of the working tree ship only if the tree is the commit.
  if ! git diff --quiet HEAD -- || [ -n "$(git ls-files --others --exclude-standard)" ]; then
    die "ICC_RELEASE_WINDOWS_BUILDS: the checkout differs from HEAD, so its builds are not the release's; commit, or build afresh without it"
  fi
fi

export SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
export TZ=UTC LC_ALL=C.UTF-8
umask 022
work="$root/build/release"
rm -rf "$work"
mkdir -p "$work"

# ---- The sources ----------------------------------------------------------
version="$(sed -n 's/^project(iccheci VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || die "no project(iccheci VERSION ...) in CMakeLists.txt"
name="iccheci-$version"
tarball="$out/$name.tar.gz"
echo "=== release $version of $(git rev-parse --short HEAD) (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) into $out"
rm -f "$out"/*.deb "$out"/*.nupkg "$out/$name-windows.zip" "$tarball" "$out/SHA256SUMS"
git archive --format=tar --prefix="$name/" HEAD | gzip -n -9 >"$tarball"
tar -xzf "$tarball" -C "$work"
src="$work/$name"

# ---- Builds -----------------------------------------------------------------
build() {  # build DIR [cmake options]
  local dir="$1"; shift
  echo "=== build ${dir#"$root"/}"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICC_WERROR=ON \
    -DICC_BUILD_TESTS=OFF -DICC_BUILD_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; die "configuring ${dir#"$root"/} failed"; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 40 "$dir.build.log" >&2; die "building ${dir#"$root"/} failed (log: $dir.build.log)"; }
}
# Linux, for the Debian packages: the prefix /usr (multiarch library
# directory, no run path), the Python package where Debian's python3 looks.
build "$work/linux" -DCMAKE_INSTALL_PREFIX=/usr -DICC_PYTHON_INSTALL_DIR=lib/python3/dist-packages
echo "=== the reference"
cmake --build "$work/linux" --target docs >"$work/linux.docs.log" 2>&1 ||
  { tail -n 40 "$work/linux.docs.log" >&2; die "the reference (docs target) failed"; }
if [ -n "$reuse" ]; then
  win32="$reuse/win32"; win64="$reuse/win64"
  for d in "$win32" "$win64"; do
    [ -f "$d/bin/iccheci.dll" ] && [ -f "$d/bin/icctool.exe" ] || die "no built $d (scripts/test.sh win32 win64)"
  done
  echo "=== taking the Windows builds of ${win32#"$root"/} and ${win64#"$root"/}"
else
  win32="$work/win32"; win64="$work/win64"
  build "$win32" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake"
  build "$win64" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake"
fi

# ---- Debian packages ----------------------------------------------------------
echo "=== Debian packages"
# Every installed file belongs to one of the four components.
stray="$work/unassigned"
cmake --install "$work/linux" --prefix "$stray" --component Unspecified >/dev/null
if [ -d "$stray" ] && [ -n "$(find "$stray" -type f)" ]; then
  find "$stray" -type f | sed "s|^$stray/|  |" >&2
  die "these files are installed with no component (COMPONENT runtime, dev, tools or python)"
fi
(cd "$work/linux" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; die "cpack failed"; }
debs=("$work"/deb/*.deb)
[ ${#debs[@]} -eq 4 ] || die "cpack made ${#debs[@]} packages, not 4: ${debs[*]}"
cp "${debs[@]}" "$out/"

# ---- The Windows SDK zip -------------------------------------------------------
echo "=== $name-windows.zip"
stage="$work/zip"
top="$stage/$name-windows"
mkdir -p "$top"
for pair in "x86:$win32" "x64:$win64"; do
  arch="${pair%%:*}"; dir="${pair#*:}"
  for comp in runtime dev tools; do
    # Stripped: the debugging information would make the binaries ten times larger.
    cmake --install "$dir" --prefix "$work/prefix-$arch" --component "$comp" --strip >/dev/null
  done
  p="$work/prefix-$arch"
  mkdir -p "$top/$arch/bin" "$top/$arch/lib"
  cp "$p/bin/iccheci.dll" "$p/bin/icctool.exe" "$p/bin/iccsim.exe" "$top/$arch/bin/"
  # The Wireshark extcap (wireshark/README.md says where it goes).
  cp "$p/bin/iccheci-extcap.exe" "$top/$arch/bin/"
  # The .NET binding, beside the DLL it loads.
  cp "$p/bin/Iccheci.Net.dll" "$p/bin/Iccheci.Net.xml" "$top/$arch/bin/"
  cp "$p/lib/libiccheci.dll.a" "$p/lib/iccheci.lib" "$p/lib/iccheci.def" "$top/$arch/lib/"
  cp -r "$p/lib/cmake" "$p/lib/pkgconfig" "$top/$arch/lib/"
  # The two prefixes share the zip's one include/.
  pc="$top/$arch/lib/pkgconfig/iccheci.pc"
  grep -qx 'includedir=${prefix}/include' "$pc" || die "$pc: no includedir line to point at ../include"
  sed -i 's|^includedir=${prefix}/include$|includedir=${prefix}/../include|' "$pc"
  if [ -d "$top/include" ]; then
    diff -r "$top/include" "$p/include" >/dev/null || die "the x86 and x64 builds install different headers"
  else
    cp -r "$p/include" "$top/include"
  fi
done
mkdir -p "$top/docs/man"
cp -r "$work/linux/docs/html" "$top/docs/html"
for page in "$work"/linux/man/*.1; do
  MANWIDTH=80 man --no-hyphenation --no-justification -l "$page" 2>/dev/null | col -bx \
    >"$top/docs/man/$(basename "$page" .1).txt"
  [ -s "$top/docs/man/$(basename "$page" .1).txt" ] || die "could not render $page as text"
done
cp "$src/README.md" "$src/LICENSE" "$src/CHANGELOG.md" "$top/"
# The dissector, and where it and the extcap go in Wireshark on Windows.
mkdir -p "$top/wireshark"
cp "$src/tools/wireshark/iccheci.lua" "$top/wireshark/"
cp "$src/tools/extcap/README-windows.md" "$top/wireshark/README.md"

# Every PE file imports Windows' own DLLs and iccheci.dll, nothing else (no
# compiler runtime).
windows_own='^(kernel32|mscoree|msvcrt|setupapi|advapi32|user32|ws2_32|ntdll|bcrypt|ole32|oleaut32|shell32|version|cfgmgr32|api-ms-win-[a-z0-9-]+)\.dll$'
while IFS= read -r pe; do
  case "$pe" in */x86/*) objdump=i686-w64-mingw32-objdump ;; *) objdump=x86_64-w64-mingw32-objdump ;; esac
  while IFS= read -r dll; do
    lower="$(echo "$dll" | tr 'A-Z' 'a-z')"
    if [ "$lower" != iccheci.dll ] && ! [[ "$lower" =~ $windows_own ]]; then
      die "${pe#"$stage"/} imports $dll, which is not Windows' own"
    fi
  done < <("$objdump" -p "$pe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$top" -name '*.dll' -o -name '*.exe' | sort)

# Nothing that ships names the directory it was built in (a build path, or the
# building machine's environment, in a binary or a page).
leaks="$work/leaks"
rm -rf "$leaks" && mkdir -p "$leaks"
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$leaks/$(basename "$deb" .deb)"; done
if [ "$root" != / ] && grep -rlF "$root" "$top" "$leaks" >"$work/leaks.txt"; then
  sed "s|^$work/||" "$work/leaks.txt" >&2
  die "these files name the build directory $root"
fi

# Fixed times, modes and order; no owner or extra fields (zip -X).
find "$top" -type d -exec chmod 755 {} +
find "$top" -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage" && find "$name-windows" -type f | LC_ALL=C sort | zip -X -q -9 -@ "$out/$name-windows.zip")

# ---- The NuGet package ------------------------------------------------------------
# The native libraries of the zip (stripped) and of the Debian packages.
nupkg="Iccheci.Net.$version.nupkg"
echo "=== $nupkg"
cmake "$work/linux" -DICC_NUPKG_LINUX_DIR="$work/linux" -DICC_NUPKG_WIN32_DIR="$work/prefix-x86" \
  -DICC_NUPKG_WIN64_DIR="$work/prefix-x64" >"$work/nupkg.log" 2>&1 &&
  cmake --build "$work/linux" --target iccheci_nupkg >>"$work/nupkg.log" 2>&1 ||
  { tail -n 40 "$work/nupkg.log" >&2; die "the NuGet package (target iccheci_nupkg) failed"; }
# nuget pack stamps every entry with the time of the run: the same entries,
# in the same order, with the commit's time instead.
python3 - "$work/linux/dotnet/$nupkg" "$out/$nupkg" "$SOURCE_DATE_EPOCH" <<'PY'
import sys, time, zipfile
src, dst, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for e in zin.infolist():
        info = zipfile.ZipInfo(e.filename, stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        zout.writestr(info, zin.read(e.filename), compresslevel=9)
PY

# ---- Checksums ----------------------------------------------------------------
(cd "$out" && ls -1 "$name-windows.zip" "$name.tar.gz" "$nupkg" *.deb | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "=== $out:"
(cd "$out" && ls -l "$name-windows.zip" "$name.tar.gz" "$nupkg" *.deb && cat SHA256SUMS)
