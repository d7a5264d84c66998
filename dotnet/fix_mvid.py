#!/usr/bin/python3
"""Makes an assembly that mcs wrote the same wherever it was built: mcs
derives the module version id (MVID) from the paths of its inputs, the one
thing that differs between two builds of the same sources in two
directories. This replaces it with an id derived from the rest of the file.

    fix_mvid.py ASSEMBLY
"""
import hashlib
import struct
import sys


def fail(path, why):
    sys.exit("fix_mvid: %s: %s" % (path, why))


def mvid_offset(path, data):
    """The file offset of the module's MVID: the first GUID of #GUID."""
    def u16(o):
        return struct.unpack_from("<H", data, o)[0]

    def u32(o):
        return struct.unpack_from("<I", data, o)[0]

    try:
        if data[:2] != b"MZ":
            fail(path, "not a PE file")
        pe = u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            fail(path, "no PE signature")
        sections, opt_size = u16(pe + 6), u16(pe + 20)
        opt = pe + 24
        magic = u16(opt)
        if magic not in (0x10B, 0x20B):
            fail(path, "unknown optional header 0x%x" % magic)
        dirs = opt + (96 if magic == 0x10B else 112)
        table = opt + opt_size

        def offset(rva):
            for i in range(sections):
                s = table + 40 * i
                vsize, va, raw_size, raw = u32(s + 8), u32(s + 12), u32(s + 16), u32(s + 20)
                if va <= rva < va + max(vsize, raw_size):
                    return raw + rva - va
            fail(path, "RVA 0x%x lies in no section" % rva)

        cli = offset(u32(dirs + 14 * 8))
        meta = offset(u32(cli + 8))
        if u32(meta) != 0x424A5342:
            fail(path, "no metadata root")
        p = meta + 16 + u32(meta + 12) + 2
        count = u16(p)
        p += 2
        for _ in range(count):
            off, size = u32(p), u32(p + 4)
            end = data.index(b"\0", p + 8)
            name = data[p + 8:end]
            p = (end + 4) & ~3
            if name == b"#GUID":
                if size < 16:
                    fail(path, "an empty #GUID heap")
                return meta + off
        fail(path, "no #GUID heap")
    except (struct.error, ValueError):
        fail(path, "the file ends inside its headers")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = mvid_offset(path, data)
    data[at:at + 16] = bytes(16)
    data[at:at + 16] = hashlib.sha256(data).digest()[:16]
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
