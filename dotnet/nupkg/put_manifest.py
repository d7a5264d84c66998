"""Replaces the manifest inside a .nupkg with another one, keeping every
other entry, the order of the entries and their times as they are.

    put_manifest.py PACKAGE.nupkg MANIFEST.nuspec

The package's manifest is its one entry at the root that ends in .nuspec.
pack.cmake uses it to put in the metadata that Debian's nuget cannot pack.
"""

import os
import sys
import zipfile


def main(package: str, manifest: str) -> int:
    with open(manifest, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(package) as zin:
        entries = [(info, zin.read(info.filename)) for info in zin.infolist()]
    names = [i.filename for i, _ in entries if "/" not in i.filename and i.filename.endswith(".nuspec")]
    if len(names) != 1:
        print("put_manifest.py: %s has %d manifests, not 1" % (package, len(names)), file=sys.stderr)
        return 1
    tmp = package + ".tmp"
    with zipfile.ZipFile(tmp, "w") as zout:
        for info, content in entries:
            zout.writestr(info, data if info.filename == names[0] else content)
    os.replace(tmp, package)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: put_manifest.py PACKAGE.nupkg MANIFEST.nuspec", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
