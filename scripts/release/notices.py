#!/usr/bin/env python3
"""What code of others iccheci's binaries embed, found from their builds.

A build records, for every executable and shared library, the linker's map
(<build>/link-maps/<target>.map, cmake/Provenance.cmake), and the compiler
writes a dependency file beside every object (<object>.d: the headers it
included). From the map come the objects and the archive members that went
into the binary; from the objects' dependency files, the headers. Every such
file outside the source and build trees belongs to a Debian package
(dpkg -S), and every package to a component of components.json. A file of
no package, or of a package that no component names, is an error: the
notices would not name what the binary embeds.

  notices.py check BUILD [--map FILE]...      every binary of BUILD (or the
                                              maps given) maps to named
                                              components
  notices.py scan OUT.json ARTEFACT ROOT SUBDIR=BUILD...
                                              adds what each binary under
                                              ROOT/SUBDIR (made by BUILD)
                                              embeds, as ARTEFACT:path
  notices.py notices OUT SCAN.json [ARTEFACT...]
                                              THIRD-PARTY-NOTICES for the
                                              binaries of the artefacts named
                                              (all by default)
  notices.py debian-copyright OUT BUILD ROOT   debian/copyright of a package
                                              staged in ROOT, built by BUILD
  notices.py assembly DLL                     a .NET assembly: its references
                                              (monodis), none embedded
"""
import hashlib
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def fail(msg):
    print("notices: " + msg, file=sys.stderr)
    sys.exit(1)


def load_all():
    with open(os.path.join(HERE, "components.json"), encoding="utf-8") as f:
        data = json.load(f)
    for c in data["components"]:
        c["_packages"] = [re.compile(p) for p in c["packages"]]
        c["_paths"] = [re.compile(p) for p in c.get("paths", [])]
    for c in data["web"]:
        c["_banners"] = [re.compile(p) for p in c.get("banners", [])]
        c["_names"] = [re.compile(p) for p in c.get("names", [])]
        c["_packages"], c["_paths"] = [], []
    for g in data["generated"]:
        g["_names"] = [re.compile(p) for p in g["names"]]
    return data


def load_components():
    """Every component: those of the binaries first, then those of the reference."""
    data = load_all()
    return data["components"] + data["web"]


def scan_web(path, label):
    """A script or style sheet of the HTML reference: the components whose
    banner it carries, or that its name is; (named, errors)."""
    data = load_all()
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    named = {}
    for c in data["web"]:
        version = None
        hit = False
        for r in c["_banners"]:
            m = r.search(text)
            if m:
                hit = True
                version = version or (m.group(1) if m.groups() else None)
        if not hit and any(r.search(path) for r in c["_names"]):
            hit = True
        if not hit:
            continue
        pkg = next((p for p in c["notice_packages"] if package_version(p)), None)
        if pkg is None:
            return {}, [f"  {label}: carries {c['name']}, and none of {', '.join(c['notice_packages'])} "
                        f"(whose copyright file is its notice) is installed"]
        e = named.setdefault(c["id"], {"packages": {}, "files": []})
        e["packages"][pkg] = package_version(pkg)
        e["files"].append(path)
        if version:
            e["version"] = version
    if not named and not any(r.search(path) for g in data["generated"] for r in g["_names"]):
        return {}, [f"  {label}: a script or style sheet that no component of scripts/release/components.json "
                    f"names (by its banner or its name), nor the list of generated files"]
    return named, []


# ---- the link map and the dependency files ---------------------------------

def map_inputs(map_path):
    """The files that went into a binary: (objects, [(archive, member)]).
    Shared libraries are not embedded, only referred to."""
    objects, members = [], []
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    section = None
    for line in lines:
        if line.startswith("Archive member included"):
            section = "archive"
            continue
        if line and not line[0].isspace() and section == "archive":
            m = re.match(r"^(.*)\(([^()]*)\)$", line.split("  ")[0].strip())
            if m:
                members.append((m.group(1), m.group(2)))
                continue
            if line[0].isupper():
                section = None
        if line.startswith("LOAD "):
            path = line[5:].strip()
            if re.search(r"\.(o|obj|res)$", path):
                objects.append(path)
    return objects, members


def depfile_headers(dep_path):
    """The prerequisites of a compiler dependency file (make syntax)."""
    with open(dep_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    text = text.replace("\\\n", " ")
    out = []
    for rule in text.splitlines():
        if ":" not in rule:
            continue
        # target: prerequisites; a space inside a name is written "\ ".
        m = re.match(r"^((?:[^:\\]|\\.)+|[A-Za-z]:(?:[^:\\]|\\.)*):(.*)$", rule)
        if not m:
            continue
        for tok in re.findall(r"(?:\\.|[^\s\\])+", m.group(2)):
            out.append(re.sub(r"\\(.)", r"\1", tok).replace("$$", "$"))
    return out


class Tree:
    """An index of a build tree's objects, by base name."""

    def __init__(self, build):
        self.build = os.path.realpath(build)
        self.by_name = {}
        for dirpath, dirnames, filenames in os.walk(self.build):
            dirnames[:] = [d for d in dirnames if d not in ("wineprefix", "release")]
            for n in filenames:
                if re.search(r"\.(o|obj|res)$", n):
                    self.by_name.setdefault(n, []).append(os.path.join(dirpath, n))

    def find_object(self, rel, linkdir_hint=None):
        for base in ([linkdir_hint] if linkdir_hint else []) + [self.build]:
            p = os.path.normpath(os.path.join(base, rel))
            if os.path.isfile(p):
                return p
        cands = [p for p in self.by_name.get(os.path.basename(rel), []) if p.endswith(os.path.normpath(rel).lstrip("./"))]
        return cands[0] if len(cands) == 1 else None

    def find_member(self, archive, member):
        """The object of the build tree that an archive member is a copy of."""
        data = subprocess.run(["ar", "p", archive, member], capture_output=True).stdout
        for p in self.by_name.get(member, []):
            with open(p, "rb") as f:
                if f.read() == data:
                    return p
        return None


_SOURCES = {}


def source_of(build):
    """The source tree that a build was configured from (its CMakeCache.txt)."""
    if build not in _SOURCES:
        _SOURCES[build] = SOURCE
        try:
            with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("CMAKE_HOME_DIRECTORY:"):
                        _SOURCES[build] = os.path.realpath(line.split("=", 1)[1].strip())
        except OSError:
            pass
    return _SOURCES[build]


def is_ours(path, build):
    """A file of the build tree, or of the source tree it was built from."""
    real = os.path.realpath(path)
    for top in (source_of(build), build):
        if real == top or real.startswith(top.rstrip("/") + "/"):
            return True
    return False


def link_dir(tree, map_path, objects):
    """Where the link ran (relative objects are named from there): the
    directory that holds CMakeFiles/<target>.dir of the map's own objects."""
    target = os.path.basename(map_path)[:-4]
    for o in objects:
        m = re.match(r"^CMakeFiles/([^/]+)\.dir/", o)
        if m:
            target = m.group(1)
            break
    for dirpath, dirnames, _ in os.walk(tree.build):
        dirnames[:] = [d for d in dirnames if d not in ("wineprefix", "release")]
        if os.path.basename(dirpath) == "CMakeFiles" and target + ".dir" in dirnames:
            return os.path.dirname(dirpath)
    return tree.build


def binary_inputs(tree, map_path):
    """Every file outside the source and build trees that the binary was made
    of: what the linker took (objects, archive members) and every header that
    its own objects included. Returns {path: how}."""
    objects, members = map_inputs(map_path)
    ldir = link_dir(tree, map_path, objects)
    found = {}
    own_objects = []
    for o in objects:
        p = os.path.normpath(os.path.join(ldir, o)) if not os.path.isabs(o) else o
        if is_ours(p, tree.build):
            q = tree.find_object(o, ldir) or p
            own_objects.append(q)
        else:
            found.setdefault(p, "linked")
    for archive, member in members:
        a = os.path.normpath(os.path.join(ldir, archive)) if not os.path.isabs(archive) else archive
        if is_ours(a, tree.build):
            if a.endswith((".dll.a", ".lib")):
                continue  # the build's own import library: dlltool's stubs
            q = tree.find_member(a, member)
            if q is None:
                fail(f"{map_path}: no object of the build tree is {archive}({member})")
            own_objects.append(q)
        else:
            found.setdefault(a, "linked: " + member)
    for o in own_objects:
        dep = o + ".d"
        if not os.path.isfile(dep):
            if o.endswith((".res", ".obj")) or ".rc." in o:
                continue  # a resource: no code, no dependency file
            fail(f"{map_path}: {o} has no dependency file {dep}")
        for h in depfile_headers(dep):
            if not os.path.isabs(h):
                h = os.path.normpath(os.path.join(tree.build, h))
            if not is_ours(h, tree.build):
                found.setdefault(os.path.normpath(h), "included")
    return found


_OWNERS = {}


def owners(paths):
    """Debian package of each path (dpkg -S), trying the path as given, then
    without ../, then with every link resolved."""
    todo = [p for p in paths if p not in _OWNERS]
    if todo:
        _OWNERS.update(_owners(todo))
        for p in todo:
            _OWNERS.setdefault(p, None)
    return {p: _OWNERS[p] for p in paths if _OWNERS.get(p)}


def _owners(paths):
    result = {}
    tries = {}
    for p in paths:
        forms = []
        for f in (p, os.path.normpath(p), os.path.realpath(p)):
            if f not in forms:
                forms.append(f)
        tries[p] = forms
    pending = {f for forms in tries.values() for f in forms}
    found = {}
    pending = sorted(pending)
    for i in range(0, len(pending), 200):
        chunk = pending[i:i + 200]
        r = subprocess.run(["dpkg-query", "-S"] + chunk, capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            pkgs, path = line.split(": ", 1)
            if path in chunk:
                found[path] = sorted({x.strip().split(":")[0] for x in pkgs.split(",")})
    for p, forms in tries.items():
        for f in forms:
            if f in found:
                result[p] = found[f][0]
                break
    return result


def classify(comps, path, package):
    for c in comps:
        if any(r.search(package) for r in c["_packages"]):
            if c["_paths"] and not any(r.search(path) for r in c["_paths"]):
                continue
            return c
    return None


_VERSIONS = {}


def package_version(pkg):
    if pkg not in _VERSIONS:
        _VERSIONS[pkg] = _package_version(pkg)
    return _VERSIONS[pkg]


def _package_version(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def classify_inputs(comps, inputs):
    """{component id: {"packages": {pkg: version}, "files": [..]}} and the
    unnamed files [(path, package or None, how)]."""
    pkgs = owners(list(inputs))
    named, unnamed = {}, []
    for path in sorted(inputs):
        pkg = pkgs.get(path)
        c = classify(comps, path, pkg) if pkg else None
        if c is None:
            unnamed.append((path, pkg, inputs[path]))
            continue
        e = named.setdefault(c["id"], {"packages": {}, "files": []})
        e["packages"].setdefault(pkg, package_version(pkg))
        e["files"].append(path)
    return named, unnamed


def scan_binary(comps, tree, map_path):
    return classify_inputs(comps, binary_inputs(tree, map_path))


def scan_archive(tree, archive):
    """A static library: the headers that its members (the build's objects) included."""
    names = subprocess.run(["ar", "t", archive], capture_output=True, text=True, check=True).stdout.split()
    found = {}
    for member in names:
        o = tree.find_member(archive, member)
        if o is None:
            fail(f"{archive}: no object of the build tree is its member {member}")
        for h in depfile_headers(o + ".d"):
            if not os.path.isabs(h):
                h = os.path.normpath(os.path.join(tree.build, h))
            if not is_ours(h, tree.build):
                found.setdefault(os.path.normpath(h), "included by " + member)
    return found


def kind_of(path):
    """elf, pe, managed (a .NET assembly), import (an import library),
    archive, or None for a file that is no binary."""
    with open(path, "rb") as f:
        head = f.read(8)
    name = os.path.basename(path)
    if name.endswith((".js", ".css")):
        return "web"
    if head.startswith(b"!<arch>"):
        return "import" if name.endswith((".dll.a", ".lib")) else "archive"
    if head.startswith(b"\x7fELF"):
        return "elf"
    if head.startswith(b"MZ"):
        desc = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
        return "managed" if "Mono/.Net assembly" in desc else "pe"
    return None


def target_of(name):
    """The build target of a shipped file, by its name: libiccheci.so.0.2.0,
    libiccheci.a and iccheci.dll are iccheci; icctool.exe is icctool."""
    n = re.sub(r"\.so(\.[0-9]+)*$|\.(dll|exe|a)$", "", name)
    if n != name and n.startswith("lib") and not name.endswith((".dll", ".exe")):
        n = n[3:]
    return n


def scan_file(comps, trees, path, build, label):
    """What one shipped file embeds: (record or None, errors)."""
    kind = kind_of(path)
    if kind is None:
        return None, []
    rec = {"kind": kind, "build": build, "components": {}}
    if kind == "web":
        named, errors = scan_web(path, label)
        rec["components"] = named
        return rec, errors
    if kind == "import":
        rec["note"] = "an import library made from the export list: stubs, no code of others"
        return rec, []
    if kind == "managed":
        refs = subprocess.run(["monodis", "--assemblyref", path], capture_output=True, text=True)
        res = subprocess.run(["monodis", "--manifest", path], capture_output=True, text=True)
        if refs.returncode != 0 or res.returncode != 0:
            return None, [f"  {label}: monodis could not read it: {refs.stderr}{res.stderr}"]
        rec["references"] = re.findall(r"Name=(\S+)", refs.stdout)
        resources = [l.strip() for l in res.stdout.splitlines() if re.match(r"^\s*\d+:", l)]
        if resources:
            return None, [f"  {label}: a .NET assembly that embeds resources: {resources}"]
        rec["note"] = "a .NET assembly compiled from iccheci's own sources; its references are loaded, not embedded"
        return rec, []
    tree = trees.setdefault(build, Tree(build))
    target = target_of(os.path.basename(path))
    rec["target"] = target
    if kind == "archive":
        a = os.path.join(build, "lib", os.path.basename(path))
        if not os.path.isfile(a):
            return None, [f"  {label}: no archive {a} in its build"]
        named, unnamed = classify_inputs(comps, scan_archive(tree, a))
    else:
        m = os.path.join(build, "link-maps", target + ".map")
        if not os.path.isfile(m):
            return None, [f"  {label}: no link map {m} (name the target after the file, or build it again)"]
        named, unnamed = scan_binary(comps, tree, m)
    rec["components"] = named
    return rec, ([report_unnamed(label, unnamed)] if unnamed else [])


def compiler_of(build):
    """The C++ compiler of a build (CMakeCache.txt) and what it says of its version."""
    cache = os.path.join(build, "CMakeCache.txt")
    cxx = None
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                cxx = line.split("=", 1)[1].strip()
    if not cxx:
        return {}
    r = subprocess.run([cxx, "--version"], capture_output=True, text=True)
    v = subprocess.run([cxx, "-dumpfullversion"], capture_output=True, text=True)
    real = os.path.realpath(cxx)
    pkg = owners([real]).get(real, "")
    return {"path": cxx, "version": v.stdout.strip(), "banner": r.stdout.splitlines()[0] if r.stdout else "",
            "package": pkg, "package_version": package_version(pkg) if pkg else ""}


def report_unnamed(label, unnamed):
    """One line per package (or per file of no package)."""
    by = {}
    for path, pkg, how in unnamed:
        by.setdefault(pkg or path, []).append((path, how))
    lines = []
    for key, files in by.items():
        path, how = files[0]
        if key == path:
            lines.append(f"  {label} embeds {path} ({how}), which belongs to no Debian package")
        else:
            more = f" and {len(files) - 1} more of its files" if len(files) > 1 else ""
            lines.append(f"  {label} embeds {path} ({how}){more}, of the Debian package {key}, "
                         f"which no component of scripts/release/components.json names")
    return "\n".join(lines)


# ---- the texts ------------------------------------------------------------------

def dep5_license_text(path, name):
    with open(path, encoding="utf-8", errors="replace") as f:
        paras = re.split(r"\n\s*\n(?=\S)", f.read())
    for p in paras:
        lines = p.split("\n")
        for i, l in enumerate(lines):
            if re.sub(r"\s+", " ", l.strip()) == "License: " + name and i + 1 < len(lines) and lines[i + 1].startswith((" ", "\t")):
                body = []
                for b in lines[i + 1:]:
                    if not b.startswith((" ", "\t")):
                        break
                    body.append(b.strip() if b.strip() else ".")
                return [("." if x == "." else x) for x in body]
    fail(f"{path} has no licence paragraph {name!r}")


def between_text(path, start, end):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    out, inside = [], False
    for l in lines:
        if not inside and re.search(start, l):
            inside = True
        elif inside and re.search(end, l):
            break
        if inside:
            out.append(l.rstrip())
    if not out:
        fail(f"{path}: no text from {start!r}")
    while out and not out[-1]:
        out.pop()
    return [x if x else "." for x in out]


def notice_file(pkg):
    p = f"/usr/share/doc/{pkg}/copyright"
    if not os.path.isfile(p):
        fail(f"no copyright file {p} for the package {pkg}")
    return p


def license_paragraphs(comp, pkg):
    """[(name, lines)]: the licence paragraphs of debian/copyright for a component."""
    out = []
    for t in comp.get("text", []):
        out.append((t.get("as", t.get("license", comp["deb_license"])), license_paragraph(comp, pkg, [t])))
    return out


def license_paragraph(comp, pkg, texts):
    body = []
    for t in texts:
        src = notice_file(pkg) if t.get("dep5") == "@notice" or t.get("between") == "@notice" else None
        if "dep5" in t:
            body += dep5_license_text(src or t["dep5"], t["license"])
        if "between" in t:
            if body:
                body.append(".")
            body += between_text(src or t["between"], t["start"], t["end"])
        if "say" in t:
            if body:
                body.append(".")
            body += wrap(t["say"])
        if "common" in t:
            body += [".", f"On Debian systems, the complete text of the licence is in /usr/share/common-licenses/{t['common']}."]
    return body


def wrap(text, width=76):
    out, line = [], ""
    for w in text.split():
        if line and len(line) + 1 + len(w) > width:
            out.append(line)
            line = w
        else:
            line = (line + " " + w).strip()
    if line:
        out.append(line)
    return out


def own_license():
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
        text = f.read()
    holder = re.search(r"Copyright \(c\) ([^\n]+)", text).group(1)
    body = re.sub(r"^[^\n]*\n\n[^\n]*\n\n", "", text).strip("\n")
    return holder, [l if l else "." for l in body.split("\n")]


# ---- commands -----------------------------------------------------------------

def cmd_scan(out, artefact, root, pairs):
    """Adds to OUT.json every binary under ROOT/SUBDIR, each made by BUILD."""
    comps = load_components()
    result = {"binaries": {}, "compilers": {}}
    if os.path.isfile(out):
        with open(out, encoding="utf-8") as f:
            result = json.load(f)
    trees, errors = {}, []
    for pair in pairs:
        sub, _, build = pair.partition("=")
        if not build:
            fail(f"{pair!r}: expected SUBDIR=BUILD")
        build = os.path.realpath(build)
        top = os.path.normpath(os.path.join(root, sub))
        if not os.path.isdir(top):
            fail(f"no directory {top}")
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for n in sorted(filenames):
                p = os.path.join(dirpath, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                label = artefact + ":" + os.path.relpath(p, root)
                rec, errs = scan_file(comps, trees, p, build, label)
                errors += errs
                if rec is not None:
                    result["binaries"][label] = rec
                    result["compilers"].setdefault(build, compiler_of(build))
    if errors:
        fail("what these binaries embed is not in the notices:\n" + "\n".join(errors))
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, sort_keys=True)


def shipped_maps(build):
    """The link maps of the binaries a build ships: the library, the tools and
    the Wireshark extcap."""
    d = os.path.join(build, "link-maps")
    return [os.path.join(d, n) for n in sorted(os.listdir(d))
            if n[:-4] in ("iccheci", "icctool", "iccsim", "iccheci-extcap")]


def cmd_check(build, maps):
    comps = load_components()
    build = os.path.realpath(build)
    tree = Tree(build)
    maps = maps or shipped_maps(build)
    if not maps:
        fail(f"{build}: no link maps of iccheci, icctool or iccsim")
    errors = []
    for m in maps:
        named, unnamed = scan_binary(comps, tree, m)
        label = os.path.basename(m)[:-4]
        if unnamed:
            errors.append(report_unnamed(label, unnamed))
        else:
            print(f"{label}: " + ", ".join(f"{c} ({', '.join(f'{p} {v}' for p, v in sorted(e['packages'].items()))})"
                                         for c, e in sorted(named.items())))
    if errors:
        fail("what these binaries embed is not in the notices:\n" + "\n".join(errors))


def components_of(scan, labels):
    comps = {c["id"]: c for c in load_components()}
    used = {}
    for label in labels:
        for cid, e in scan["binaries"][label]["components"].items():
            u = used.setdefault(cid, {"comp": comps[cid], "packages": {}, "in": [], "versions": set()})
            u["packages"].update(e["packages"])
            u["in"].append(label)
            if e.get("version"):
                u["versions"].add(e["version"])
    order = [c["id"] for c in load_components()]
    return [used[k] for k in order if k in used]


def cmd_notices(out, scan_path, labels):
    with open(scan_path, encoding="utf-8") as f:
        scan = json.load(f)
    # The binaries of the artefacts named (all of them by default).
    chosen = [l for l in sorted(scan["binaries"]) if not labels or l.split(":", 1)[0] in labels]
    for art in labels:
        if not any(l.split(":", 1)[0] == art for l in chosen):
            fail(f"{scan_path} has no binary of {art}")
    used = components_of(scan, chosen)
    version = re.search(r"project\(iccheci VERSION ([0-9.]+)", open(os.path.join(SOURCE, "CMakeLists.txt")).read()).group(1)
    w = []
    w.append(f"Third-party notices of iccheci {version}")
    w.append("")
    w += wrap("iccheci's own code is under the MIT licence (LICENSE). Its binaries also embed the code of "
              "others listed below: what their builds linked in (from the linker's map) and the headers "
              "they compiled (from the compiler's dependency files), each file traced to the Debian "
              "package it came from. Each entry names the binaries that embed it, the package and its "
              "version, the licence, and then reproduces the package's copyright file, which holds the "
              "copyright notices and licence texts.")
    w.append("")
    for u in used:
        c = u["comp"]
        w.append("=" * 76)
        w.append(c["name"])
        if u["versions"]:
            w.append("  Version: " + ", ".join(sorted(u["versions"])))
        w.append("  Licence: " + c["license"])
        w.append("  Copyright: " + "; ".join(c["copyright"]))
        w.append("  Debian packages: " + ", ".join(f"{p} {v}" for p, v in sorted(u["packages"].items())))
        w += ["  " + x for x in wrap("Embedded in: " + ", ".join(l.split(":", 1)[1] for l in u["in"]), 74)]
        w.append("")
    # Each copyright file once (several packages of one source share theirs).
    seen = {}
    for u in used:
        for p in sorted(u["packages"]):
            with open(notice_file(p), encoding="utf-8", errors="replace") as f:
                text = f.read().rstrip("\n")
            key = hashlib.sha256(text.encode()).hexdigest()
            w.append("=" * 76)
            w.append(f"{u['comp']['name']}: the copyright file of the Debian package {p}")
            if key in seen:
                w.append(f"  (the same text as the copyright file of {seen[key]}, above)")
                w.append("")
                continue
            seen[key] = p
            w.append("-" * 76)
            w += text.split("\n")
            w.append("")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(w).rstrip("\n") + "\n")


def cmd_debian_copyright(out, build, root):
    """debian/copyright of a package staged under ROOT, whose binaries BUILD
    made: iccheci's own stanza, and one for the binaries that embed code of
    others, with the licence paragraphs that they need."""
    comps = load_components()
    build = os.path.realpath(build)
    holder, own_text = own_license()
    stanzas = []
    license_paras = {"Expat": own_text}
    trees, errors, per_binary = {}, [], []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for n in sorted(filenames):
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            rel = os.path.relpath(p, root)
            rec, errs = scan_file(comps, trees, p, build, rel)
            errors += errs
            if rec is not None and rec["components"]:
                per_binary.append((rel, rec["components"]))
    if errors:
        fail("what these binaries embed is not in the notices:\n" + "\n".join(errors))
    # Binaries that embed the same components share a stanza.
    groups = {}
    for rel, named in per_binary:
        key = tuple(sorted(named))
        groups.setdefault(key, {"files": [], "named": {}})
        groups[key]["files"].append(rel)
        for cid, e in named.items():
            groups[key]["named"].setdefault(cid, {}).update(e["packages"])
    byid = {c["id"]: c for c in comps}
    order = [c["id"] for c in comps]
    for key, g in sorted(groups.items()):
        if not key:
            continue
        ids = [i for i in order if i in g["named"]]
        # A binary is iccheci's code with that of others; a script or style
        # sheet of the reference is the others' alone.
        web = all("banners" in byid[i] or "names" in byid[i] for i in ids)
        copyright_lines = ([] if web else [holder]) + [l for i in ids for l in byid[i]["copyright"]]
        names = [] if web else ["Expat"]
        for i in ids:
            n = byid[i]["deb_license"]
            for part in re.split(r" and (?![^ ]* exception)", n) if " with " not in n else [n]:
                if part not in names:
                    names.append(part)
            pkg = sorted(g["named"][i])[0]
            for pname, body in license_paragraphs(byid[i], pkg):
                license_paras.setdefault(pname, body)
        comment = (["These files of the reference, as Doxygen and Sphinx write them, are the code of others:"]
                   if web else
                   ["These files are iccheci's own code (Expat) built with the code of others "
                    "that their link and their headers show:"])
        for i in ids:
            pk = ", ".join(f"{p} {v}" for p, v in sorted(g["named"][i].items()))
            comment.append(f"{byid[i]['name']} ({pk}): {byid[i]['license']}.")
        stanza = ["Files: " + " ".join(sorted(g["files"])),
                  "Copyright: " + copyright_lines[0]] + [" " + l for l in copyright_lines[1:]]
        stanza.append("License: " + " and ".join(names))
        stanza.append("Comment: " + comment[0])
        for c in comment[1:]:
            stanza += [" " + x for x in wrap(c, 74)]
        stanzas.append(stanza)
    w = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
         "Upstream-Name: iccheci", "",
         "Files: *", "Copyright: " + holder, "License: Expat", ""]
    for s in stanzas:
        w += s + [""]
    for name, body in license_paras.items():
        if not body:
            continue
        w.append("License: " + name)
        w += [" " + b for b in body]
        w.append("")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(w).rstrip("\n") + "\n")


def cmd_assembly(dll):
    """A .NET assembly embeds what it compiles and its resources: its
    references are loaded, not embedded. Prints them; fails on a resource."""
    refs = subprocess.run(["monodis", "--assemblyref", dll], capture_output=True, text=True)
    res = subprocess.run(["monodis", "--manifest", dll], capture_output=True, text=True)
    if refs.returncode != 0 or res.returncode != 0:
        fail(f"monodis could not read {dll}: {refs.stderr}{res.stderr}")
    names = re.findall(r"Name=(\S+)", refs.stdout)
    print(f"{os.path.basename(dll)}: references {', '.join(names)} (loaded from the framework, not embedded)")
    resources = [l for l in res.stdout.splitlines() if re.match(r"^\s*\d+:", l)]
    if resources:
        fail(f"{dll} embeds resources: {resources}")


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "check" and args:
        maps = []
        while "--map" in args:
            i = args.index("--map")
            maps.append(args[i + 1])
            del args[i:i + 2]
        cmd_check(args[0], maps)
    elif cmd == "scan" and len(args) >= 4:
        cmd_scan(args[0], args[1], args[2], args[3:])
    elif cmd == "notices" and len(args) >= 2:
        cmd_notices(args[0], args[1], args[2:])
    elif cmd == "debian-copyright" and len(args) == 3:
        cmd_debian_copyright(args[0], args[1], args[2])
    elif cmd == "assembly" and len(args) == 1:
        cmd_assembly(args[0])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
