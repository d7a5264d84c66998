#!/usr/bin/env bash
# Makes the release of the commit that is checked out, into OUTDIR: the
# artefacts listed under "The artefacts" below (V is the version of
# project(VERSION)), and over all of them
#   SHA256SUMS              their checksums
#   iccheci-V.spdx.json     the SBOM, SPDX 2.3: each artefact with its checksums
#   iccheci-V.cdx.json      and what it embeds; the same in CycloneDX 1.5
#   iccheci-V.intoto.json   the provenance: an in-toto statement (SLSA
#                           provenance v1) of the commit, the build and the
#                           digest of every artefact
#   FILE.asc                with ICC_RELEASE_SIGNING_KEY: a detached signature
#                           of each of these files, SHA256SUMS included
# The same commit gives the same bytes: times come from the commit
# (SOURCE_DATE_EPOCH), archives are sorted with fixed owners and times, the
# builds keep their paths out of the binaries, and nothing depends on the
# filesystem it is made on. The binaries are built from the tarball's sources,
# unpacked in build/release/ (its own build directories: linux, win32, win64),
# so that what ships is what the tarball builds. Only the files that it makes
# are replaced in OUTDIR; nothing else there is touched.
#
#   scripts/release.sh dist/
#   ICC_RELEASE_WINDOWS_BUILDS=build scripts/release.sh dist/
#       takes the win32 and win64 builds of build/win32 and build/win64 (as
#       scripts/test.sh made them) instead of building them again, if each
#       was built from HEAD with no change (the stamp that every build writes,
#       BUILD/source-commit) and the checkout is HEAD
#   ICC_RELEASE_SIGNING_KEY=KEYID   sign with this key of gpg (GNUPGHOME, if
#       set, names the keyring); without it nothing is signed
#   ICC_JOBS=N   build jobs (default: every processor)
set -Eeuo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

step="checks"
die() { echo "release: $step: $*" >&2; exit 1; }
# Whatever fails names the step it failed in.
trap 'rc=$?; echo "release: $step: failed (exit $rc): $BASH_COMMAND" >&2' ERR
begin() { step="$1"; echo "=== $1"; }
made() {  # made FILE...: each is in OUTDIR now, one line each
  local f
  for f; do
    [ -f "$out/$f" ] || die "made no $f"
    echo "release: made $f ($(stat -c %s "$out/$f") bytes)"
  done
}

[ $# -eq 1 ] || die "usage: scripts/release.sh OUTDIR"
command -v git >/dev/null || die "git is needed"
git rev-parse --verify -q HEAD >/dev/null || die "$root is not a git checkout with a commit"
for tool in cmake cpack zip unzip gzip sha256sum man col file python3 reuse dpkg-deb monodis \
            i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || die "$tool is needed (scripts/setup.sh installs it)"
done
key="${ICC_RELEASE_SIGNING_KEY:-}"
if [ -n "$key" ]; then
  command -v gpg >/dev/null || die "gpg is needed to sign (scripts/setup.sh installs it)"
  gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
    die "ICC_RELEASE_SIGNING_KEY: no secret key $key in ${GNUPGHOME:-~/.gnupg}"
fi

mkdir -p "$1"
out="$(cd "$1" && pwd)"
jobs=${ICC_JOBS:-$(nproc 2>/dev/null || echo 2)}
head="$(git rev-parse HEAD)"
reuse_builds="${ICC_RELEASE_WINDOWS_BUILDS:-}"
if [ -n "$reuse_builds" ]; then
  reuse_builds="$(cd "$reuse_builds" 2>/dev/null && pwd)" ||
    die "ICC_RELEASE_WINDOWS_BUILDS: no directory $ICC_RELEASE_WINDOWS_BUILDS"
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

version="$(sed -n 's/^project(iccheci VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || die "no project(iccheci VERSION ...) in CMakeLists.txt"
name="iccheci-$version"
debver="$version-$(sed -n 's/^set(ICCHECI_DEB_REVISION \([0-9]*\) .*/\1/p' cmake/Package.cmake)"
[ "$debver" != "$version-" ] || die "no ICCHECI_DEB_REVISION in cmake/Package.cmake"
debarch="$(dpkg --print-architecture)"
nupkg="Iccheci.Net.$version.nupkg"

# ---- The artefacts: one line each ---------------------------------------------
# The file in OUTDIR and the step that makes it (make_STEP, below; the steps
# run in the order of their first line, after the builds). SHA256SUMS, the
# SBOMs, the provenance and the signatures cover every file listed here,
# whatever it holds.
artefacts=(
  "$name.tar.gz                                sources"
  "libiccheci0_${debver}_${debarch}.deb        debs"
  "libiccheci-dev_${debver}_${debarch}.deb     debs"
  "iccheci-tools_${debver}_${debarch}.deb      debs"
  "python3-iccheci_${debver}_all.deb           debs"
  "iccheci-doc_${debver}_all.deb               debs"
  "$name-windows.zip                           windows_zip"
  "$nupkg                                      nupkg"
  "iccheci-firmware-$version.tar.gz            collection"
)
files=(); steps=()
for a in "${artefacts[@]}"; do
  read -r f s <<<"$a"
  files+=("$f")
  case " ${steps[*]} " in *" $s "*) ;; *) steps+=("$s") ;; esac
done
trust_files=("$name.spdx.json" "$name.cdx.json" "$name.intoto.json")
# What this run makes, and only that, is replaced.
for f in "${files[@]}" "${trust_files[@]}" SHA256SUMS; do rm -f "$out/$f" "$out/$f.asc"; done

echo "=== release $version of $(git rev-parse --short HEAD) (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) into $out"

# ---- The sources ----------------------------------------------------------
make_sources() {
  git archive --format=tar --prefix="$name/" HEAD | gzip -n -9 >"$out/$name.tar.gz"
  tar -xzf "$out/$name.tar.gz" -C "$work"
  # The tarball as a user unpacks it: every file has its licence and copyright.
  (cd "$work/$name" && reuse lint >"$work/reuse.log" 2>&1) ||
    { tail -n 30 "$work/reuse.log" >&2; die "the sources are not REUSE-compliant (reuse lint, above)"; }
  echo "release: $(grep -E '^\* Files with license information' "$work/reuse.log" | sed 's/^\* //')"
  made "$name.tar.gz"
}
src="$work/$name"

# ---- Builds -----------------------------------------------------------------
build() {  # build DIR [cmake options]
  local dir="$1"; shift
  begin "build ${dir#"$root"/}"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICC_WERROR=ON \
    -DICC_BUILD_TESTS=OFF -DICC_BUILD_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; die "configuring failed"; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 40 "$dir.build.log" >&2; die "building failed (log: $dir.build.log)"; }
}
# A build that this run did not make ships only if it was made from HEAD, with
# nothing changed, and nothing it holds was built after its stamp.
check_stamp() {  # check_stamp DIR
  local d="$1" stamp="$1/source-commit" newer f
  [ -f "$stamp" ] || die "$d has no source stamp (source-commit): build it again (scripts/test.sh win32 win64)"
  grep -qx "commit $head" "$stamp" ||
    die "$d was built from $(sed -n 's/^commit //p' "$stamp"), not HEAD $head: build it again"
  grep -qx "tree clean" "$stamp" || die "$d was built from a tree with changes: build it again from the clean checkout"
  newer=""
  for f in bin/iccheci.dll bin/icctool.exe bin/iccsim.exe lib/libiccheci.dll.a lib/iccheci.lib \
           dotnet/Iccheci.Net.dll dotnet/Iccheci.Net.xml; do
    [ -f "$d/$f" ] || die "$d has no $f"
    if [ "$d/$f" -nt "$stamp" ]; then newer+=" $f"; fi
  done
  [ -z "$newer" ] || die "$d: built after its source stamp:$newer (build it again in full)"
}

# ---- Debian packages ----------------------------------------------------------
make_debs() {
  # Every installed file belongs to one of the five components.
  local stray="$work/unassigned" d
  cmake --install "$work/linux" --prefix "$stray" --component Unspecified >/dev/null
  if [ -d "$stray" ] && [ -n "$(find "$stray" -type f)" ]; then
    find "$stray" -type f | sed "s|^$stray/|  |" >&2
    die "these files are installed with no component (COMPONENT runtime, dev, tools, python or doc)"
  fi
  # (cmake/DebianFiles.cmake writes each copyright file with the notices of
  # what the package's binaries embed.)
  (cd "$work/linux" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; die "cpack failed"; }
  # Installed-Size from the files alone, whatever the filesystem.
  python3 "$root/scripts/release/deb_installed_size.py" "$work"/deb/*.deb | sed 's/^/release: /'
  for d in "$work"/deb/*.deb; do
    case " ${files[*]} " in *" $(basename "$d") "*) ;; *) die "cpack made $(basename "$d"), which is not in the list of artefacts" ;; esac
    cp "$d" "$out/"
    # What its binaries embed, for the SBOMs.
    rm -rf "$work/deb-files" && dpkg-deb -x "$d" "$work/deb-files"
    python3 "$root/scripts/release/notices.py" scan "$work/embedded.json" "$(basename "$d")" "$work/deb-files" ".=$work/linux"
  done
  made $(for a in "${artefacts[@]}"; do read -r f s <<<"$a"; [ "$s" = debs ] && echo "$f"; done)
}

# ---- The Windows SDK zip -------------------------------------------------------
make_windows_zip() {
  local stage="$work/zip" top="$work/zip/$name-windows" pair arch dir comp p pc page txt pe dll lower objdump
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
    txt="$top/docs/man/$(basename "$page" .1).txt"
    # man's own message, if it fails, goes with ours.
    MANWIDTH=80 man --no-hyphenation --no-justification -l "$page" >"$work/man.out" 2>"$work/man.err" ||
      die "man could not render $page as text: $(tr '\n' ' ' <"$work/man.err")"
    col -bx <"$work/man.out" >"$txt" || die "col could not turn $page into plain text"
    [ -s "$txt" ] || die "man rendered $page as nothing: $(tr '\n' ' ' <"$work/man.err")"
  done
  # The zip's own README (docs/zip/README.md.in, as the linux build configured
  # it), not the sources'; what icctool.exe's --json, --record and --pcap refer to.
  cp "$work/linux/docs/zip/README.md" "$top/README.md"
  cp "$src/LICENSE" "$src/CHANGELOG.md" "$top/"
  mkdir -p "$top/schema" "$top/wireshark"
  cp "$src"/docs/schema/*.schema.json "$top/schema/"
  cp "$src/tools/wireshark/iccheci.lua" "$top/wireshark/"
  # Where the dissector and the extcap go in Wireshark on Windows.
  cp "$src/tools/extcap/README-windows.md" "$top/wireshark/README.md"

  # Every PE file imports Windows' own DLLs and iccheci.dll, nothing else (no
  # compiler runtime).
  local windows_own='^(kernel32|mscoree|msvcrt|setupapi|advapi32|user32|ws2_32|ntdll|bcrypt|ole32|oleaut32|shell32|version|cfgmgr32|api-ms-win-[a-z0-9-]+)\.dll$'
  while IFS= read -r pe; do
    case "$pe" in */x86/*) objdump=i686-w64-mingw32-objdump ;; *) objdump=x86_64-w64-mingw32-objdump ;; esac
    while IFS= read -r dll; do
      lower="$(echo "$dll" | tr 'A-Z' 'a-z')"
      if [ "$lower" != iccheci.dll ] && ! [[ "$lower" =~ $windows_own ]]; then
        die "${pe#"$stage"/} imports $dll, which is not Windows' own"
      fi
    done < <("$objdump" -p "$pe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  done < <(find "$top" -name '*.dll' -o -name '*.exe' | sort)

  # What the binaries embed, from their builds' link maps and headers.
  python3 "$root/scripts/release/notices.py" scan "$work/embedded.json" "$name-windows.zip" "$top" \
    "x86=$win32" "x64=$win64" "docs=$work/linux"
  python3 "$root/scripts/release/notices.py" notices "$top/THIRD-PARTY-NOTICES" "$work/embedded.json" "$name-windows.zip"

  # Nothing that ships names the directory it was built in (a build path, or the
  # building machine's environment, in a binary or a page).
  local leaks="$work/leaks" deb
  rm -rf "$leaks" && mkdir -p "$leaks"
  for deb in "$out"/*_"$debver"_*.deb; do dpkg-deb -x "$deb" "$leaks/$(basename "$deb" .deb)"; done
  if [ "$root" != / ] && grep -rlF "$root" "$top" "$leaks" >"$work/leaks.txt"; then
    sed "s|^$work/||" "$work/leaks.txt" >&2
    die "these files name the build directory $root"
  fi

  # Fixed times, modes and order; no owner or extra fields (zip -X).
  find "$top" -type d -exec chmod 755 {} +
  find "$top" -type f -exec chmod 644 {} +
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$stage" && find "$name-windows" -type f | LC_ALL=C sort | zip -X -q -9 -@ "$out/$name-windows.zip")
  made "$name-windows.zip"
}

# ---- The NuGet package ------------------------------------------------------------
# The native libraries of the zip (stripped) and of the Debian packages.
make_nupkg() {
  local scan="$work/nupkg-scan"
  # The notices of what it carries, scanned where the package will have it.
  rm -rf "$scan"
  mkdir -p "$scan/lib/net45" "$scan/runtimes/win-x86/native" "$scan/runtimes/win-x64/native" "$scan/runtimes/linux-x64/native"
  cp "$work/prefix-x86/bin/Iccheci.Net.dll" "$scan/lib/net45/"
  cp "$work/prefix-x86/bin/iccheci.dll" "$scan/runtimes/win-x86/native/"
  cp "$work/prefix-x64/bin/iccheci.dll" "$scan/runtimes/win-x64/native/"
  cp -L "$work/linux/lib/libiccheci.so.${version%%.*}" "$scan/runtimes/linux-x64/native/"
  python3 "$root/scripts/release/notices.py" scan "$work/embedded.json" "$nupkg" "$scan" \
    "lib=$win32" "runtimes/win-x86=$win32" "runtimes/win-x64=$win64" "runtimes/linux-x64=$work/linux"
  python3 "$root/scripts/release/notices.py" notices "$work/nupkg.notices" "$work/embedded.json" "$nupkg"
  cmake "$work/linux" -DICC_NUPKG_LINUX_DIR="$work/linux" -DICC_NUPKG_WIN32_DIR="$work/prefix-x86" \
    -DICC_NUPKG_WIN64_DIR="$work/prefix-x64" -DICC_NUPKG_NOTICES="$work/nupkg.notices" >"$work/nupkg.log" 2>&1 &&
    cmake --build "$work/linux" --target iccheci_nupkg >>"$work/nupkg.log" 2>&1 ||
    { tail -n 40 "$work/nupkg.log" >&2; die "the NuGet package (target iccheci_nupkg) failed"; }
  # nuget pack stamps every entry with the time of the run: the same entries,
  # in the same order, with the commit's time instead. Debian's nuget predates
  # the manifest's <license> element: it is added here, as the licence of
  # iccheci's own code (what the package embeds of others: THIRD-PARTY-NOTICES).
  python3 - "$work/linux/dotnet/$nupkg" "$out/$nupkg" "$SOURCE_DATE_EPOCH" <<'PY'
import sys, time, zipfile
src, dst, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    names = zin.namelist()
    if "THIRD-PARTY-NOTICES" not in names:
        sys.exit("the package has no THIRD-PARTY-NOTICES")
    for e in zin.infolist():
        data = zin.read(e.filename)
        if e.filename.endswith(".nuspec"):
            text = data.decode("utf-8")
            if "<license " not in text:
                anchor = "<requireLicenseAcceptance>"
                if anchor not in text:
                    sys.exit(f"{e.filename}: no {anchor} to put <license> beside")
                text = text.replace(anchor, '<license type="expression">MIT</license>\n    ' + anchor, 1)
            data = text.encode("utf-8")
        info = zipfile.ZipInfo(e.filename, stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        zout.writestr(info, data, compresslevel=9)
PY
  made "$nupkg"
}

# ---- The Ansible collection --------------------------------------------------------
# ansible/build_collection.py: fixed times and order.
make_collection() {
  cmake --build "$work/linux" --target iccheci_collection >"$work/collection.log" 2>&1 ||
    { cat "$work/collection.log" >&2; die "the Ansible collection (target iccheci_collection) failed"; }
  cp "$work/linux/ansible/iccheci-firmware-$version.tar.gz" "$out/"
  made "iccheci-firmware-$version.tar.gz"
}

# ---- Making them ------------------------------------------------------------------
if [ -n "$reuse_builds" ]; then
  # Before anything is built: builds of another commit are refused at once.
  win32="$reuse_builds/win32"; win64="$reuse_builds/win64"
  begin "the Windows builds of ${win32#"$root"/} and ${win64#"$root"/}"
  for d in "$win32" "$win64"; do
    [ -f "$d/bin/iccheci.dll" ] && [ -f "$d/bin/icctool.exe" ] || die "no built $d (scripts/test.sh win32 win64)"
    check_stamp "$d"
  done
fi
begin "the sources"
make_sources
# Linux, for the Debian packages: the prefix /usr (multiarch library
# directory, no run path), the Python package where Debian's python3 looks.
build "$work/linux" -DCMAKE_INSTALL_PREFIX=/usr -DICC_PYTHON_INSTALL_DIR=lib/python3/dist-packages
begin "the reference"
cmake --build "$work/linux" --target docs >"$work/linux.docs.log" 2>&1 ||
  { tail -n 40 "$work/linux.docs.log" >&2; die "the reference (docs target) failed"; }
if [ -n "$reuse_builds" ]; then
  echo "=== taking the Windows builds of ${win32#"$root"/} and ${win64#"$root"/} (checked above)"
else
  win32="$work/win32"; win64="$work/win64"
  build "$win32" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake"
  build "$win64" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake"
fi
for s in "${steps[@]}"; do
  [ "$s" = sources ] && continue
  begin "$s"
  "make_$s"
done

# ---- What describes them: checksums, SBOMs, provenance, signatures ------------------
begin "the SBOMs and the provenance"
python3 "$root/scripts/release/sbom.py" "$out" --version "$version" --commit "$head" \
  --epoch "$SOURCE_DATE_EPOCH" --embedded "$work/embedded.json" --sources "$name.tar.gz" \
  --command "scripts/release.sh OUTDIR${reuse_builds:+ (ICC_RELEASE_WINDOWS_BUILDS)}" \
  --builds "linux=$work/linux" "win32=$win32" "win64=$win64" -- "${files[@]}"
made "${trust_files[@]}"
begin "SHA256SUMS"
(cd "$out" && printf '%s\n' "${files[@]}" "${trust_files[@]}" | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
made SHA256SUMS
begin "signatures"
if [ -n "$key" ]; then
  for f in "${files[@]}" "${trust_files[@]}" SHA256SUMS; do
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$out/$f.asc" "$out/$f" 2>"$work/gpg.err" ||
      die "gpg could not sign $f: $(tr '\n' ' ' <"$work/gpg.err")"
  done
  echo "release: signed $(( ${#files[@]} + ${#trust_files[@]} + 1 )) files with $key (FILE.asc)"
else
  echo "release: not signed (no ICC_RELEASE_SIGNING_KEY)"
fi
step="done"
echo "=== $out:"
(cd "$out" && ls -l "${files[@]}" "${trust_files[@]}" SHA256SUMS && cat SHA256SUMS)
