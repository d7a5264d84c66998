#!/usr/bin/env python3
"""Sets the Installed-Size of Debian packages from their files alone.

  deb_installed_size.py PACKAGE.deb...

CPack counts each directory's st_size, which depends on the filesystem the
package was staged on (4096 bytes on ext4, tens on tmpfs), so the same files
gave different packages. Here the size is dpkg-gencontrol's (deb-substvars(5)):
every regular file and symbolic link rounded up to whole KiB, a hard link
once, and 1 KiB for any other entry (each directory, the top one included).
Only the control file's field changes: the control archive is written again
with its entries, their order and their metadata as they were, and the other
members of the package are copied byte for byte.
"""
import gzip
import io
import re
import sys
import tarfile


def fail(msg):
    print("deb_installed_size: " + msg, file=sys.stderr)
    sys.exit(1)


def read_ar(data, path):
    if not data.startswith(b"!<arch>\n"):
        fail(f"{path} is not an ar archive")
    pos, members = 8, []
    while pos < len(data):
        hdr = data[pos:pos + 60]
        if len(hdr) < 60 or hdr[58:60] != b"`\n":
            fail(f"{path}: a damaged ar header at {pos}")
        size = int(hdr[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        members.append([hdr, body])
        pos += 60 + size + (size & 1)
    return members


def write_ar(members):
    out = bytearray(b"!<arch>\n")
    for hdr, body in members:
        hdr = hdr[:48] + str(len(body)).encode().ljust(10) + hdr[58:]
        out += hdr + body
        if len(body) & 1:
            out += b"\n"
    return bytes(out)


def installed_kib(data_tar):
    total, seen = 0, set()
    with tarfile.open(fileobj=io.BytesIO(data_tar)) as t:
        for m in t.getmembers():
            if m.islnk():
                continue  # a hard link: counted once, as its regular file
            if m.isreg():
                total += (m.size + 1023) // 1024
            elif m.issym():
                total += (len(m.linkname.encode()) + 1023) // 1024
            else:
                total += 1
    return total


def fix(path):
    with open(path, "rb") as f:
        members = read_ar(f.read(), path)
    names = [h[:16].decode().strip().rstrip("/") for h, _ in members]
    try:
        ci = names.index("control.tar.gz")
    except ValueError:
        fail(f"{path}: no control.tar.gz (members: {', '.join(names)})")
    di = [i for i, n in enumerate(names) if n.startswith("data.tar")]
    if not di:
        fail(f"{path}: no data.tar member")
    raw = members[di[0]][1]
    if names[di[0]].endswith(".xz"):
        import lzma
        raw = lzma.decompress(raw)
    elif names[di[0]].endswith(".gz"):
        raw = gzip.decompress(raw)
    elif not names[di[0]] == "data.tar":
        fail(f"{path}: {names[di[0]]}: a compression this script does not read")
    kib = installed_kib(raw)

    old = gzip.decompress(members[ci][1])
    src = tarfile.open(fileobj=io.BytesIO(old))
    buf = io.BytesIO()
    dst = tarfile.open(fileobj=buf, mode="w", format=src.format)
    changed = False
    for m in src.getmembers():
        body = src.extractfile(m).read() if m.isreg() else None
        if m.name in ("./control", "control"):
            text = body.decode()
            new, n = re.subn(r"(?m)^Installed-Size: *\d+$", f"Installed-Size: {kib}", text)
            if n != 1:
                fail(f"{path}: the control file has {n} Installed-Size fields")
            changed = new != text
            body = new.encode()
            m.size = len(body)
        dst.addfile(m, io.BytesIO(body) if body is not None else None)
    dst.close()
    if not changed:
        return kib, False
    gz = io.BytesIO()
    with gzip.GzipFile(fileobj=gz, mode="wb", compresslevel=9, mtime=0, filename="") as g:
        g.write(buf.getvalue())
    members[ci][1] = gz.getvalue()
    with open(path, "wb") as f:
        f.write(write_ar(members))
    return kib, True


def main(argv):
    if len(argv) < 2:
        fail("usage: deb_installed_size.py PACKAGE.deb...")
    for p in argv[1:]:
        kib, changed = fix(p)
        print(f"{p.rsplit('/', 1)[-1]}: Installed-Size {kib}{'' if changed else ' (as it was)'}")


if __name__ == "__main__":
    main(sys.argv)
