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
# The fuzz preset builds with clang and links its libFuzzer.
native+=(clang)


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
