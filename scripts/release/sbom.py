#!/usr/bin/env python3
"""The release's description of itself: two SBOMs and the provenance.

  sbom.py OUTDIR --version V --commit SHA --epoch SECONDS --embedded FILE.json
          --sources TARBALL --command TEXT --builds NAME=DIR... -- ARTEFACT...

writes into OUTDIR
  iccheci-V.spdx.json    SPDX 2.3: a package per artefact (SHA-256 and SHA-512),
                         a package per component of others that it embeds
                         (CONTAINS), the compilers (BUILD_TOOL_OF)
  iccheci-V.cdx.json     CycloneDX 1.5: the same, each artefact a file component
                         with the components it embeds nested in it
  iccheci-V.intoto.json  an in-toto statement v1 with an SLSA provenance v1
                         predicate: the artefacts and the SBOMs as subjects
                         (SHA-256), the source commit and the tarball's digest,
                         the build command, the toolchain's versions
What each artefact embeds comes from FILE.json (scripts/release/notices.py
scan); the versions from dpkg-query, and from the compilers themselves. Every
time in them is SOURCE_DATE_EPOCH, every identifier derives from the commit,
so that the same commit gives the same files.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "LICENSE"), encoding="utf-8") as _f:
    # "Copyright (c) 2026 the iccheci developers": the year and the holder.
    COPYRIGHT = re.search(r"Copyright \(c\) ([^\n]+)", _f.read()).group(1)
HOLDER = re.sub(r"^[0-9, -]+", "", COPYRIGHT)
# The tools whose versions the provenance records, besides the compilers.
TOOL_PACKAGES = ["cmake", "binutils", "binutils-mingw-w64-i686", "binutils-mingw-w64-x86-64",
                 "mono-mcs", "nuget", "doxygen", "python3-sphinx", "help2man", "dpkg-dev", "zip", "gzip", "git"]


def fail(msg):
    print("sbom: " + msg, file=sys.stderr)
    sys.exit(1)


def digests(path):
    h256, h512 = hashlib.sha256(), hashlib.sha512()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h256.update(chunk)
            h512.update(chunk)
    return h256.hexdigest(), h512.hexdigest()


def package_version(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def upstream(debver):
    """The upstream part of a Debian version: 2.1.2+ds-1 -> 2.1.2."""
    v = re.sub(r"^[0-9]+:", "", debver)
    v = re.sub(r"-[^-]*$", "", v)
    return re.sub(r"[+~](ds|dfsg).*$", "", v)


def purl(pkg, ver):
    enc = ver.replace("%", "%25").replace("+", "%2B").replace(":", "%3A").replace("~", "%7E")
    return f"pkg:deb/debian/{pkg}@{enc}"


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def conjunction(exprs):
    out = []
    for e in exprs:
        if e not in out:
            out.append(e)
    return " AND ".join(f"({e})" if " AND " in e or " OR " in e else e for e in out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--version", required=True)
    ap.add_argument("--commit", required=True)
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--embedded", required=True)
    ap.add_argument("--sources", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--builds", nargs="+", default=[])
    ap.add_argument("artefacts", nargs="+")
    a = ap.parse_args()

    with open(os.path.join(HERE, "components.json"), encoding="utf-8") as f:
        data = json.load(f)
    comps = {c["id"]: c for c in data["components"] + data["web"]}
    with open(a.embedded, encoding="utf-8") as f:
        embedded = json.load(f)
    name = f"iccheci-{a.version}"
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch))
    ns = uuid.uuid5(uuid.NAMESPACE_URL, f"urn:iccheci:release:{a.version}:{a.commit}")

    # What each artefact embeds: component id -> {package: version}; the
    # version that a file's banner gives, where it gives one.
    per_artefact, versions = {}, {}
    for label, rec in embedded["binaries"].items():
        art = label.split(":", 1)[0]
        if art not in a.artefacts:
            fail(f"{a.embedded} names {art}, which is not an artefact of this release")
        for cid, e in rec["components"].items():
            if cid not in comps:
                fail(f"{label}: component {cid} is not in components.json")
            # One entry per component and version (a file's banner may give it).
            key = cid + ("@" + e["version"] if e.get("version") else "")
            per_artefact.setdefault(art, {}).setdefault(key, {}).update(e["packages"])
            if e.get("version"):
                versions[(art, key)] = e["version"]
    files = {}
    for art in a.artefacts:
        p = os.path.join(a.outdir, art)
        if not os.path.isfile(p):
            fail(f"no artefact {p}")
        files[art] = digests(p)

    # The compilers, by the build they made (named, not by their path).
    compilers = []
    by_dir = {os.path.realpath(d): n for n, _, d in (b.partition("=") for b in a.builds)}
    for d, c in sorted(embedded.get("compilers", {}).items()):
        if not c:
            continue
        compilers.append({"build": by_dir.get(os.path.realpath(d), os.path.basename(d)), **c})
    compilers.sort(key=lambda c: c["build"])

    def component_version(art, key, pkgs):
        if (art, key) in versions:
            return versions[(art, key)]
        first = sorted(pkgs)[0]
        return upstream(pkgs[first])

    # ---- SPDX 2.3 ----------------------------------------------------------------
    packages, relationships, seen = [], [], set()
    for i, art in enumerate(a.artefacts):
        sha256, sha512 = files[art]
        ref = "SPDXRef-Artefact-" + spdx_id(art)
        used = per_artefact.get(art, {})
        lic = conjunction(["MIT"] + [comps[c.split("@")[0]]["license"] for c in used])
        packages.append({
            "SPDXID": ref, "name": art, "versionInfo": a.version, "packageFileName": art,
            "supplier": "Organization: " + HOLDER, "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256},
                          {"algorithm": "SHA512", "checksumValue": sha512}],
            "licenseDeclared": "MIT", "licenseConcluded": lic,
            "copyrightText": COPYRIGHT,
            "primaryPackagePurpose": "SOURCE" if art == a.sources else "ARCHIVE",
        })
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": ref})
        for cid, pkgs in sorted(used.items()):
            cref = "SPDXRef-Component-" + spdx_id(cid + "-" + component_version(art, cid, pkgs) + "-" +
                                                  "-".join(f"{p}-{v}" for p, v in sorted(pkgs.items())))
            if cref not in seen:
                seen.add(cref)
                c = comps[cid.split("@")[0]]
                packages.append({
                    "SPDXID": cref, "name": c["name"], "versionInfo": component_version(art, cid, pkgs),
                    "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                    "licenseDeclared": c["license"], "licenseConcluded": c["license"],
                    "copyrightText": "; ".join(c["copyright"]),
                    "sourceInfo": "built from the Debian packages " + ", ".join(f"{p} {v}" for p, v in sorted(pkgs.items())),
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": purl(p, v)} for p, v in sorted(pkgs.items())],
                    "primaryPackagePurpose": "LIBRARY",
                })
            relationships.append({"spdxElementId": ref, "relationshipType": "CONTAINS", "relatedSpdxElement": cref})
    for c in compilers:
        cref = "SPDXRef-Compiler-" + spdx_id(c["build"])
        packages.append({
            "SPDXID": cref, "name": c["package"] or os.path.basename(c["path"]),
            "versionInfo": c["version"], "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
            "comment": f"the C++ compiler of the {c['build']} build: {c['banner']} (Debian package {c['package']} {c['package_version']})",
            "primaryPackagePurpose": "APPLICATION",
        })
        for art in a.artefacts:
            if art != a.sources:
                relationships.append({"spdxElementId": cref, "relationshipType": "BUILD_TOOL_OF",
                                      "relatedSpdxElement": "SPDXRef-Artefact-" + spdx_id(art)})
    spdx = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": name, "documentNamespace": f"urn:uuid:{uuid.uuid5(ns, 'spdx')}",
        "creationInfo": {"created": created,
                         "creators": ["Organization: " + HOLDER, "Tool: iccheci-scripts-release-sbom.py"],
                         "comment": f"the release of commit {a.commit}"},
        "packages": packages, "relationships": relationships,
    }

    # ---- CycloneDX 1.5 -----------------------------------------------------------------
    def cdx_license(expr):
        return [{"expression": expr}] if re.search(r" (AND|OR|WITH) ", expr) else [{"license": {"id": expr}}]

    components = []
    for art in a.artefacts:
        sha256, sha512 = files[art]
        used = per_artefact.get(art, {})
        nested = []
        for cid, pkgs in sorted(used.items()):
            c = comps[cid.split("@")[0]]
            nested.append({
                "type": "library", "bom-ref": f"{art}/{cid}", "name": c["name"],
                "version": component_version(art, cid, pkgs), "licenses": cdx_license(c["license"]),
                "copyright": "; ".join(c["copyright"]),
                "purl": purl(*sorted(pkgs.items())[0]),
                "properties": [{"name": "debian:package", "value": f"{p} {v}"} for p, v in sorted(pkgs.items())],
            })
        entry = {
            "type": "file", "bom-ref": art, "name": art, "version": a.version,
            "hashes": [{"alg": "SHA-256", "content": sha256}, {"alg": "SHA-512", "content": sha512}],
            "licenses": cdx_license(conjunction(["MIT"] + [comps[c.split("@")[0]]["license"] for c in used])),
            "copyright": COPYRIGHT,
        }
        if nested:
            entry["components"] = nested
        components.append(entry)
    cdx = {
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(ns, 'cyclonedx')}", "version": 1,
        "metadata": {
            "timestamp": created,
            "tools": {"components": [{"type": "application", "name": "iccheci release scripts (scripts/release/sbom.py)",
                                      "version": a.version}]},
            "component": {"type": "application", "bom-ref": "iccheci", "name": "iccheci", "version": a.version,
                          "licenses": [{"license": {"id": "MIT"}}], "copyright": COPYRIGHT},
            "properties": [{"name": "iccheci:commit", "value": a.commit}] +
                          [{"name": f"iccheci:compiler:{c['build']}", "value": f"{c['banner']} ({c['package']} {c['package_version']})"}
                           for c in compilers],
        },
        "components": components,
    }

    out_spdx = os.path.join(a.outdir, f"{name}.spdx.json")
    out_cdx = os.path.join(a.outdir, f"{name}.cdx.json")
    for path, doc in ((out_spdx, spdx), (out_cdx, cdx)):
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2, sort_keys=False)
            f.write("\n")

    # ---- in-toto statement, SLSA provenance v1 --------------------------------------------
    subjects = [{"name": art, "digest": {"sha256": files[art][0]}} for art in a.artefacts]
    for p in (out_spdx, out_cdx):
        subjects.append({"name": os.path.basename(p), "digest": {"sha256": digests(p)[0]}})
    tools = []
    for c in compilers:
        tools.append({"name": f"compiler of the {c['build']} build", "uri": purl(c["package"], c["package_version"]) if c["package"] else None,
                      "annotations": {"version": c["version"], "banner": c["banner"]}})
    for pkg in TOOL_PACKAGES:
        v = package_version(pkg)
        if v:
            tools.append({"name": pkg, "uri": purl(pkg, v), "annotations": {"version": v}})
    for t in tools:
        if t["uri"] is None:
            del t["uri"]
    statement = {
        "_type": "https://in-toto.io/Statement/v1",
        "subject": subjects,
        "predicateType": "https://slsa.dev/provenance/v1",
        "predicate": {
            "buildDefinition": {
                "buildType": "urn:iccheci:release:scripts/release.sh:v1",
                "externalParameters": {"command": a.command, "commit": a.commit, "version": a.version},
                "internalParameters": {"SOURCE_DATE_EPOCH": str(a.epoch), "TZ": "UTC", "LC_ALL": "C.UTF-8"},
                "resolvedDependencies": [
                    {"name": "source commit", "digest": {"gitCommit": a.commit}},
                    {"name": a.sources, "digest": {"sha256": files[a.sources][0]},
                     "annotations": {"what": "the sources, as git archive gives them; every binary is built from them"}},
                ] + tools,
            },
            "runDetails": {
                "builder": {"id": "urn:iccheci:builder:scripts/release.sh"},
                "metadata": {"invocationId": f"urn:uuid:{uuid.uuid5(ns, 'provenance')}"},
            },
        },
    }
    with open(os.path.join(a.outdir, f"{name}.intoto.json"), "w", encoding="utf-8") as f:
        json.dump(statement, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
