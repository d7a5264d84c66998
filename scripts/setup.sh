#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian machine,
# skipping whatever is already present. Safe to run again.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

native=(g++ cmake make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev)
# The reference (the docs target, which scripts/test.sh builds): Doxygen and
# the two renderers of docs/diagrams.
native+=(doxygen graphviz mscgen)
# The Python package's tests and its pip install: python3 with pytest, setuptools,
# wheel and pip, all from Debian (no package index is needed).
native+=(python3 python3-pytest python3-setuptools python3-wheel python3-pip)
# The manual pages of the tools, made from their --help at build time.
native+=(help2man)
# lld (lld-link) makes the import library for MSVC's linker; clang and llvm
# (llvm-dlltool) build the program that checks it.
cross=(g++-mingw-w64-i686 wine wine32:i386 clang lld llvm)
# The 64-bit DLL beside the 32-bit one, tested under Wine's 64-bit loader.
cross+=(g++-mingw-w64-x86-64-posix wine64)
# The C++ header is also compiled with the default (win32 thread model) compiler.
cross+=(g++-mingw-w64-i686-win32)
# The fuzz preset builds with clang and links its libFuzzer.
native+=(clang)
# The release and its checks: Debian packaging (dpkg-deb, dpkg-shlibdeps, lintian,
# man and col for the pages as text),
# libabigail for the ABI baseline, zip for the Windows SDK.
native+=(lintian abigail-tools man-db file zip unzip dpkg-dev bsdextrautils)
# The captures: tshark and editcap read what the tools write, with the dissector.
native+=(tshark)
# icctool's machine interface: the JSON Schemas' validator and the shells
# whose completion scripts are checked.
native+=(python3-jsonschema bash-completion zsh fish)
# The Python reference in the docs target.
native+=(python3-sphinx)
# bench/replay_memory.py: GNU time for a program's peak memory.
native+=(time)
# The .NET binding: Mono's compiler and runtime, NUnit and nuget.
native+=(mono-mcs mono-runtime libmono-system-core4.0-cil nunit-console libnunit-cil-dev nuget)
# The Ansible collection (ansible/): ansible-playbook, ansible-galaxy and
# ansible-doc for its build and its tests.
native+=(ansible-core)
# The NuGet package's build targets, tried as an old-style project under Mono.
native+=(mono-xbuild)
# The release's trust: REUSE's linter, GnuPG for the signatures (gpgv checks
# them), and npm, which fetches the package that ships the SBOM schemas.
native+=(reuse gnupg gpgv)
# monodis: what the .NET assembly references and embeds, for the notices.
native+=(mono-utils)
command -v npm >/dev/null || native+=(npm)


SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

for p in "${native[@]}"; do have_pkg "$p" || need+=("$p"); done
if [ "${ICC_SETUP_NATIVE_ONLY:-0}" != 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  for p in "${cross[@]}"; do have_pkg "$p" || need+=("$p"); done
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
else
  echo "setup: everything needed is installed"
fi

# The official JSON schemas of CycloneDX (bom-1.5, and the SPDX licence list and
# JSF that it refers to), as CycloneDX's own JavaScript library ships them, for
# the release test's SBOM check: fetched once with npm (the tarball only, no
# install, nothing run), checked against the digest recorded here.
schema_pkg=@cyclonedx/cyclonedx-library@10.3.0
schema_tgz=cyclonedx-cyclonedx-library-10.3.0.tgz
schema_sha256=9833bd949052eb18218dd64b13ad62d9246f7395eef01c66dad08fcbacf74f01
schema_dir="$(cd "$(dirname "$0")/.." && pwd)/build/schemas/cyclonedx-library-10.3.0"
if [ ! -f "$schema_dir/bom-1.5.SNAPSHOT.schema.json" ]; then
  schema_tmp="$(mktemp -d)"
  (cd "$schema_tmp" && npm pack --silent "$schema_pkg" >/dev/null) ||
    { echo "setup: npm pack $schema_pkg failed (the SBOM schemas)" >&2; exit 1; }
  echo "$schema_sha256  $schema_tmp/$schema_tgz" | sha256sum -c --quiet ||
    { echo "setup: $schema_tgz is not the tarball whose digest setup.sh records" >&2; exit 1; }
  mkdir -p "$schema_dir"
  tar -xzf "$schema_tmp/$schema_tgz" -C "$schema_dir" --strip-components=3 \
    package/res/schema/bom-1.5.SNAPSHOT.schema.json package/res/schema/spdx.SNAPSHOT.schema.json \
    package/res/schema/jsf-0.82.SNAPSHOT.schema.json package/res/schema/README.md
  rm -rf "$schema_tmp"
  echo "setup: the CycloneDX schemas of $schema_pkg are in $schema_dir"
fi
