#!/usr/bin/env python3
"""Builds the Ansible collection iccheci.firmware from ansible/.

    build_collection.py --version V --output DIR       DIR/iccheci-firmware-V.tar.gz
    build_collection.py --version V --stage DIR        only the collection's tree:
                                                       DIR/ansible_collections/iccheci/firmware

The collection's tree is staged from README.md, meta/ and plugins/ beside
this script, the project's LICENSE, and galaxy.yml written from galaxy.yml.in
with V, the version of project(VERSION) (CMake passes it). The tarball is
ansible-galaxy collection build's, with every entry's time set to
SOURCE_DATE_EPOCH (else the commit's time) and no time in the gzip header,
so that the same sources give the same bytes: ansible-galaxy stamps its
MANIFEST.json and FILES.json, and the gzip header, with the time of the run.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PARTS = ("README.md", "meta", "plugins")


def die(message):
    sys.stderr.write("build_collection: %s\n" % message)
    sys.exit(1)


def stage(version, where):
    """Writes the collection's tree under ``where``; returns its path."""
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        die("the version must be MAJOR.MINOR.PATCH, not %r" % version)
    top = os.path.join(where, "ansible_collections", "iccheci", "firmware")
    if os.path.exists(top):
        shutil.rmtree(top)
    os.makedirs(top)
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for part in PARTS:
        src = os.path.join(HERE, part)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(top, part), ignore=ignore)
        else:
            shutil.copyfile(src, os.path.join(top, part))
    shutil.copyfile(os.path.join(ROOT, "LICENSE"), os.path.join(top, "LICENSE"))
    with open(os.path.join(HERE, "galaxy.yml.in"), encoding="utf-8") as f:
        text = f.read()
    if "@PROJECT_VERSION@" not in text:
        die("galaxy.yml.in has no @PROJECT_VERSION@")
    with open(os.path.join(top, "galaxy.yml"), "w", encoding="utf-8") as f:
        f.write(text.replace("@PROJECT_VERSION@", version))
    return top


def epoch():
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return 0


def repack(path, when):
    """Rewrites the tarball at ``path`` with fixed times and its files in the
    order of their names. ansible-galaxy lists them in FILES.json, and packs
    them, in the order the file system gives them, which differs from one
    file system to another; FILES.json is sorted the same way and its
    checksum in MANIFEST.json written anew."""
    with tarfile.open(path, "r:gz") as src:
        entries = {e.name: (e, src.extractfile(e).read() if e.isfile() else None)
                   for e in src.getmembers()}
    files = json.loads(entries["FILES.json"][1])
    files["files"].sort(key=lambda f: (f["name"] != ".", f["name"]))
    files_json = json.dumps(files, indent=True).encode("utf-8")
    manifest = json.loads(entries["MANIFEST.json"][1])
    manifest["file_manifest_file"]["chksum_sha256"] = hashlib.sha256(files_json).hexdigest()
    manifest_json = json.dumps(manifest, indent=True).encode("utf-8")
    order = ["MANIFEST.json", "FILES.json"] + [f["name"] for f in files["files"] if f["name"] != "."]
    if sorted(order) != sorted(entries):
        die("the tarball's entries are not the ones FILES.json lists")
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as dst:
            for name in order:
                entry, data = entries[name]
                if name == "FILES.json":
                    data = files_json
                elif name == "MANIFEST.json":
                    data = manifest_json
                if data is not None:
                    entry.size = len(data)
                entry.mtime = when
                entry.uid = entry.gid = 0
                entry.uname = entry.gname = ""
                dst.addfile(entry, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as f:
        f.write(out.getvalue())


def build(version, output):
    galaxy = shutil.which("ansible-galaxy")
    if galaxy is None:
        die("ansible-galaxy is needed (Debian's ansible-core; scripts/setup.sh installs it)")
    os.makedirs(output, exist_ok=True)
    name = "iccheci-firmware-%s.tar.gz" % version
    with tempfile.TemporaryDirectory(prefix="iccheci-collection.") as tmp:
        top = stage(version, tmp)
        built = os.path.join(tmp, "out")
        env = dict(os.environ, ANSIBLE_HOME=os.path.join(tmp, "home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(tmp, "home", "tmp"))
        r = subprocess.run([galaxy, "collection", "build", "--force", "--output-path", built, top],
                           capture_output=True, text=True, env=env)
        if r.returncode != 0 or not os.path.isfile(os.path.join(built, name)):
            die("ansible-galaxy collection build failed (exit %d): %s"
                % (r.returncode, (r.stderr or r.stdout).strip()))
        repack(os.path.join(built, name), epoch())
        shutil.copyfile(os.path.join(built, name), os.path.join(output, name))
    return os.path.join(output, name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--version", required=True, help="the version, of project(VERSION)")
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--output", help="where the tarball goes")
    what.add_argument("--stage", help="stage the collection's tree here, build nothing")
    args = ap.parse_args()
    if args.stage:
        print(stage(args.version, os.path.abspath(args.stage)))
    else:
        print(build(args.version, os.path.abspath(args.output)))


if __name__ == "__main__":
    main()
