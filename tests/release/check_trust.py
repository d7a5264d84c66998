#!/usr/bin/env python3
"""Checks what a release says of itself against the files, as a user would.

  check_trust.py sboms DIST SCHEMA_DIR     the CycloneDX SBOM against the
                                           official schema (bom-1.5, with the
                                           SPDX licence list and JSF it
                                           refers to); the SPDX SBOM's licence
                                           identifiers against that list; both
                                           SBOMs' checksums against the files,
                                           and the two agree on what each
                                           artefact embeds
  check_trust.py provenance DIST COMMIT    every digest of the in-toto
                                           statement against the files
  check_trust.py installed-size DEB...     Installed-Size against the sizes
                                           of the package's files (dpkg-deb -c)
  check_trust.py notices NOTICES SCAN.json ARTEFACT
                                           the notices name every component
                                           that the scan found in the artefact
                                           (its binaries and the reference)
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys


def fail(msg):
    print("check_trust: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def sha(path, algo):
    h = hashlib.new(algo)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def one(dist, pattern):
    found = glob.glob(os.path.join(dist, pattern))
    if len(found) != 1:
        fail(f"{dist}: expected one {pattern}, found {len(found)}")
    return found[0]


def sboms(dist, schema_dir):
    import jsonschema
    files = {}
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            digest, name = line.rstrip("\n").split("  ", 1)
            files[name] = digest
    artefacts = [n for n in files if not n.endswith((".spdx.json", ".cdx.json", ".intoto.json"))]

    schemas = {}
    for n in ("bom-1.5.SNAPSHOT.schema.json", "spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"):
        p = os.path.join(schema_dir, n)
        if not os.path.isfile(p):
            fail(f"no schema {p} (scripts/setup.sh fetches the package that ships them)")
        with open(p, encoding="utf-8") as f:
            schemas[n] = json.load(f)
    # Every reference resolves to these files, never to the network: by the
    # name it is written with and by the URI it has under the schema's $id.
    bom_schema = schemas["bom-1.5.SNAPSHOT.schema.json"]
    base = bom_schema["$id"].rsplit("/", 1)[0] + "/"
    store = {}
    for n, s in schemas.items():
        store[n] = s
        store[base + n] = s
        if "$id" in s:
            store[s["$id"]] = s

    def offline(uri):
        fail(f"the schema refers to {uri}, which is not among the files of {schema_dir}")

    resolver = jsonschema.RefResolver(base_uri=bom_schema["$id"], referrer=bom_schema, store=store,
                                      handlers={"http": offline, "https": offline})
    validator = jsonschema.Draft7Validator(bom_schema, resolver=resolver,
                                           format_checker=jsonschema.draft7_format_checker)
    cdx_path = one(dist, "*.cdx.json")
    with open(cdx_path, encoding="utf-8") as f:
        cdx = json.load(f)
    errors = sorted(validator.iter_errors(cdx), key=lambda e: list(e.path))
    if errors:
        fail(f"{os.path.basename(cdx_path)} is not valid CycloneDX 1.5:\n" +
             "\n".join(f"  {'/'.join(map(str, e.path))}: {e.message}" for e in errors[:20]))
    print(f"check_trust: {os.path.basename(cdx_path)}: valid against bom-1.5.SNAPSHOT.schema.json "
          f"({len(cdx['components'])} artefacts, "
          f"{sum(len(c.get('components', [])) for c in cdx['components'])} embedded components)")

    # The SPDX licence list and exceptions, as the CycloneDX schema carries them.
    ids = set(schemas["spdx.SNAPSHOT.schema.json"]["enum"])
    spdx_path = one(dist, "*.spdx.json")
    with open(spdx_path, encoding="utf-8") as f:
        spdx = json.load(f)
    if spdx.get("spdxVersion") != "SPDX-2.3" or spdx.get("SPDXID") != "SPDXRef-DOCUMENT":
        fail(f"{spdx_path}: not an SPDX 2.3 document")
    refs = {p["SPDXID"]: p for p in spdx["packages"]}
    if len(refs) != len(spdx["packages"]):
        fail(f"{spdx_path}: two packages share an SPDXID")
    for p in spdx["packages"]:
        for key in ("licenseConcluded", "licenseDeclared"):
            expr = p.get(key, "NOASSERTION")
            if expr in ("NOASSERTION", "NONE"):
                continue
            for tok in re.findall(r"[A-Za-z0-9.+-]+", expr):
                if tok in ("AND", "OR", "WITH"):
                    continue
                if tok not in ids:
                    fail(f"{spdx_path}: {p['name']}: {key} {expr!r} names {tok}, which is not in the SPDX licence list")
    for r in spdx["relationships"]:
        for k in ("spdxElementId", "relatedSpdxElement"):
            if r[k] != "SPDXRef-DOCUMENT" and r[k] not in refs:
                fail(f"{spdx_path}: a relationship names {r[k]}, which is no package")

    # Checksums: every artefact, in both, as SHA256SUMS and the file say.
    spdx_by_name = {p["name"]: p for p in spdx["packages"] if p["SPDXID"].startswith("SPDXRef-Artefact-")}
    cdx_by_name = {c["name"]: c for c in cdx["components"]}
    for name in artefacts:
        path = os.path.join(dist, name)
        want = {"SHA256": sha(path, "sha256"), "SHA512": sha(path, "sha512")}
        if want["SHA256"] != files[name]:
            fail(f"{name}: SHA256SUMS does not match the file")
        if name not in spdx_by_name or name not in cdx_by_name:
            fail(f"{name} is missing from an SBOM")
        got = {c["algorithm"]: c["checksumValue"] for c in spdx_by_name[name]["checksums"]}
        if got != want:
            fail(f"{spdx_path}: the checksums of {name} are not the file's")
        got = {h["alg"].replace("-", ""): h["content"] for h in cdx_by_name[name]["hashes"]}
        if got != want:
            fail(f"{cdx_path}: the hashes of {name} are not the file's")
        contained = sorted(refs[r["relatedSpdxElement"]]["name"] for r in spdx["relationships"]
                           if r["relationshipType"] == "CONTAINS"
                           and r["spdxElementId"] == spdx_by_name[name]["SPDXID"])
        nested = sorted(c["name"] for c in cdx_by_name[name].get("components", []))
        if contained != nested:
            fail(f"{name}: the SBOMs disagree on what it embeds: SPDX {contained}, CycloneDX {nested}")
    extra = set(spdx_by_name) - set(artefacts)
    if extra:
        fail(f"{spdx_path} describes files that are not in the release: {sorted(extra)}")
    print(f"check_trust: {os.path.basename(spdx_path)}: {len(spdx['packages'])} packages, "
          f"{len(spdx['relationships'])} relationships; licence identifiers in the SPDX list; "
          f"both SBOMs give each of the {len(artefacts)} artefacts' SHA-256 and SHA-512 and the same components")


def provenance(dist, commit):
    path = one(dist, "*.intoto.json")
    with open(path, encoding="utf-8") as f:
        st = json.load(f)
    if st.get("_type") != "https://in-toto.io/Statement/v1" or st.get("predicateType") != "https://slsa.dev/provenance/v1":
        fail(f"{path}: not an in-toto statement v1 of SLSA provenance v1")
    names = set()
    for s in st["subject"]:
        p = os.path.join(dist, s["name"])
        if os.path.basename(s["name"]) != s["name"] or not os.path.isfile(p):
            fail(f"{path}: subject {s['name']} is no file of the release")
        for algo, digest in s["digest"].items():
            if sha(p, algo) != digest:
                fail(f"{path}: the {algo} of {s['name']} is not the file's")
        names.add(s["name"])
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
        listed = {line.rstrip("\n").split("  ", 1)[1] for line in f}
    missing = listed - names - {os.path.basename(path)}
    if missing:
        fail(f"{path}: no subject for {sorted(missing)}")
    bd = st["predicate"]["buildDefinition"]
    deps = bd["resolvedDependencies"]
    git = [d for d in deps if "gitCommit" in d.get("digest", {})]
    if [d["digest"]["gitCommit"] for d in git] != [commit]:
        fail(f"{path}: the source commit is {[d['digest'] for d in git]}, not {commit}")
    n = 0
    for d in deps:
        for algo, digest in d.get("digest", {}).items():
            if algo == "gitCommit":
                continue
            p = os.path.join(dist, d["name"])
            if not os.path.isfile(p):
                fail(f"{path}: resolved dependency {d['name']} is no file of the release")
            if sha(p, algo) != digest:
                fail(f"{path}: the {algo} of {d['name']} is not the file's")
            n += 1
    if n == 0:
        fail(f"{path}: no digest of the source tarball")
    if not bd["externalParameters"].get("command"):
        fail(f"{path}: no build command")
    if not any("compiler" in d.get("name", "") for d in deps):
        fail(f"{path}: no compiler's version")
    print(f"check_trust: {os.path.basename(path)}: {len(st['subject'])} subjects and {n} dependency "
          f"digest(s) match the files; commit {commit[:12]}")


def installed_size(debs):
    for deb in debs:
        field = subprocess.run(["dpkg-deb", "-f", deb, "Installed-Size"], capture_output=True, text=True, check=True).stdout.strip()
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        total = 0
        for line in listing.splitlines():
            perms, _owner, size = line.split()[:3]
            if perms[0] == "h":
                continue  # a hard link, counted as its file
            if perms[0] == "-":
                total += (int(size) + 1023) // 1024
            elif perms[0] == "l":
                target = line.split(" -> ", 1)[1]
                total += (len(target.encode()) + 1023) // 1024
            else:
                total += 1
        if str(total) != field:
            fail(f"{os.path.basename(deb)}: Installed-Size {field}, but its files make {total} KiB")
        print(f"check_trust: {os.path.basename(deb)}: Installed-Size {field} KiB, the sum of its files")


def notices(notices_path, scan_path, artefact):
    with open(notices_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    with open(scan_path, encoding="utf-8") as f:
        scan = json.load(f)
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                           "scripts", "release", "components.json"), encoding="utf-8") as f:
        data = json.load(f)
    comps = {c["id"]: c for c in data["components"] + data["web"]}
    found = {}
    for label, rec in scan["binaries"].items():
        if label.split(":", 1)[0] != artefact:
            continue
        for cid, e in rec["components"].items():
            found.setdefault(cid, set()).add(label.split(":", 1)[1])
            for pkg in e["packages"]:
                if pkg not in text:
                    fail(f"{artefact}: {label.split(':', 1)[1]} embeds {comps[cid]['name']} from {pkg}, "
                         f"which {os.path.basename(notices_path)} does not name")
        if not rec["components"] and rec["kind"] in ("elf", "pe"):
            fail(f"{label}: a binary with no component found (its scan is empty)")
    for cid, where in found.items():
        if comps[cid]["name"] not in text:
            fail(f"{artefact}: {', '.join(sorted(where))} embed {comps[cid]['name']}, "
                 f"which {os.path.basename(notices_path)} does not name")
    if not found:
        fail(f"{artefact}: the scan found no binary in it")
    print(f"check_trust: {artefact}: {os.path.basename(notices_path)} names all {len(found)} components "
          f"that its binaries embed: {', '.join(comps[c]['name'].split(' (')[0] for c in found)}")


def main(argv):
    if len(argv) >= 4 and argv[1] == "sboms":
        sboms(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "provenance":
        provenance(argv[2], argv[3])
    elif len(argv) >= 3 and argv[1] == "installed-size":
        installed_size(argv[2:])
    elif len(argv) == 5 and argv[1] == "notices":
        notices(argv[2], argv[3], argv[4])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
