#!/usr/bin/env bash
# Checks a release as its users get it: every checksum of SHA256SUMS, and
# every detached signature (FILE.asc) of the release, with gpgv against the
# public key given (an armored or binary key file), or the keys that gpgv
# finds by itself (GNUPGHOME's trustedkeys.kbx). Every file that SHA256SUMS
# names must have its signature, SHA256SUMS too. Names each file that fails
# and exits 1 if any does.
#
#   scripts/verify-release.sh DIR [KEYFILE]
set -uo pipefail
die() { echo "verify-release: $*" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: scripts/verify-release.sh DIR [KEYFILE]"
dir="$1"
[ -d "$dir" ] || die "no directory $dir"
[ -f "$dir/SHA256SUMS" ] || die "$dir has no SHA256SUMS"
command -v gpgv >/dev/null || die "gpgv is needed (Debian: gpgv)"
command -v sha256sum >/dev/null || die "sha256sum is needed"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
keyring=()
if [ $# -eq 2 ]; then
  [ -f "$2" ] || die "no key file $2"
  # gpgv reads binary keyrings: an armored key is turned into one first.
  if grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$2"; then
    command -v gpg >/dev/null || die "gpg is needed to read the armored key $2 (or give a binary key)"
    gpg --batch --quiet --dearmor --output "$tmp/key.gpg" "$2" || die "could not read the key $2"
  else
    cp "$2" "$tmp/key.gpg"
  fi
  keyring=(--keyring "$tmp/key.gpg")
fi

failed=0
bad() { echo "verify-release: FAILED: $*" >&2; failed=1; }
checked=0
# The checksums: each line is "HASH  NAME"; a name with a path or that is not
# there fails.
while IFS= read -r line; do
  sum="${line%% *}"; name="${line#*  }"
  case "$name" in */*|"") bad "SHA256SUMS names $name, which is no file of the release"; continue ;; esac
  if [ ! -f "$dir/$name" ]; then bad "$name: named in SHA256SUMS, missing"; continue; fi
  [ "$(sha256sum <"$dir/$name" | cut -d' ' -f1)" = "$sum" ] || bad "$name: its SHA-256 is not the one in SHA256SUMS"
  checked=$((checked + 1))
done <"$dir/SHA256SUMS"
# The signatures: SHA256SUMS and every file it names.
signed=0
for name in SHA256SUMS $(sed 's/^[0-9a-f]*  //' "$dir/SHA256SUMS"); do
  [ -f "$dir/$name" ] || continue
  if [ ! -f "$dir/$name.asc" ]; then bad "$name: no signature $name.asc"; continue; fi
  if gpgv "${keyring[@]}" "$dir/$name.asc" "$dir/$name" >"$tmp/gpgv.out" 2>&1; then
    signed=$((signed + 1))
  else
    why="$(grep -E 'BAD|Can.t check|no valid|not a detached|invalid|CRC|armor' "$tmp/gpgv.out" | head -n 1)"
    bad "$name: its signature $name.asc does not verify: ${why:-$(tail -n 1 "$tmp/gpgv.out")}"
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "verify-release: $checked checksums and $signed signatures are good ($dir)"
