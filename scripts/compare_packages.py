#!/usr/bin/env python3
"""Compares two folders of packages (.deb, .zip) member by member and names the first place where each pair differs."""
import io
import struct
import sys
import tarfile
import zipfile


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def elf_sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, kind, _, _, offset, size in headers:
        if kind != 8:  # SHT_NOBITS takes no room in the file
            yield "section " + data[names + name:data.index(b"\0", names + name)].decode(), offset, size


def pe_sections(data):
    coff = struct.unpack_from("<I", data, 0x3C)[0] + 4
    count, = struct.unpack_from("<H", data, coff + 2)
    optional_size, = struct.unpack_from("<H", data, coff + 16)
    yield "the COFF header (bytes 4-7: the time stamp)", coff, 20
    yield "the optional header", coff + 20, optional_size
    for i in range(count):
        entry = coff + 20 + optional_size + 40 * i
        name, _, _, size, offset = struct.unpack_from("<8sIIII", data, entry)
        yield "section " + name.rstrip(b"\0").decode(), offset, size


def where(data, offset):
    """The part of a file that holds the byte at offset, for the formats these packages carry."""
    if data.startswith(b"\x1f\x8b") and offset < 10:
        return "the gzip header (bytes 4-7: the time stamp)"
    try:
        sections = elf_sections(data) if data.startswith(b"\x7fELF") else pe_sections(data) if data.startswith(b"MZ") else []
        for name, start, size in sections:
            if start <= offset < start + size:
                return f"{name}, its byte {offset - start:#x}"
    except (struct.error, ValueError, IndexError):
        pass
    return None


def contents(label, a, b):
    offset = first_difference(a, b)
    part = where(a, offset)
    return [f"{label}: {len(a)} and {len(b)} bytes, first difference at byte {offset:#x}" + (f": {part}" if part else "")]


def ar_members(data):
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    offset, members = 8, []
    while offset < len(data):
        header = data[offset:offset + 60]
        name, mtime, uid, gid, mode, size = (header[0:16], header[16:28], header[28:34], header[34:40], header[40:48],
                                            header[48:58])
        size_value = int(size)
        members.append((name.decode().strip().rstrip("/"),
                        {"mtime": mtime.strip(), "uid": uid.strip(), "gid": gid.strip(), "mode": mode.strip()},
                        data[offset + 60:offset + 60 + size_value]))
        offset += 60 + size_value + (size_value & 1)
    return members


def compare_tar(label, a, b):
    with tarfile.open(fileobj=io.BytesIO(a)) as ta, tarfile.open(fileobj=io.BytesIO(b)) as tb:
        ma, mb = ta.getmembers(), tb.getmembers()
        names_a, names_b = [m.name for m in ma], [m.name for m in mb]
        if names_a != names_b:
            return [f"{label}: members differ or come in another order: {names_a} and {names_b}"]
        found = []
        for x, y in zip(ma, mb):
            for field in ("type", "mode", "uid", "gid", "uname", "gname", "mtime", "linkname"):
                if getattr(x, field) != getattr(y, field):
                    value_a, value_b = getattr(x, field), getattr(y, field)
                    if field == "mode":
                        value_a, value_b = oct(value_a), oct(value_b)
                    found.append(f"{label}: {x.name}: {field} {value_a} and {value_b}")
            if x.isfile():
                da, db = ta.extractfile(x).read(), tb.extractfile(y).read()
                if da != db:
                    found += compare_bytes(f"{label}: {x.name}", da, db)
        return found


def compare_bytes(label, a, b):
    """Every difference between two files, named by member and field where their format is known."""
    if a == b:
        return []
    found = []
    if a.startswith(b"!<arch>\n") and b.startswith(b"!<arch>\n"):
        ma, mb = ar_members(a), ar_members(b)
        if [m[0] for m in ma] != [m[0] for m in mb]:
            return [f"{label}: ar members {[m[0] for m in ma]} and {[m[0] for m in mb]}"]
        for (name, fields_a, data_a), (_, fields_b, data_b) in zip(ma, mb):
            for field in fields_a:
                if fields_a[field] != fields_b[field]:
                    found.append(f"{label}: {name}: ar header {field} {fields_a[field].decode()} and {fields_b[field].decode()}")
            found += compare_bytes(f"{label}: {name}", data_a, data_b)
        return found or contents(label, a, b)
    if ".tar" in label.rsplit(":", 1)[-1]:
        found = compare_tar(label, a, b)
        if not found:
            found = contents(f"{label} (same members, different compressed bytes)", a, b)
        return found
    if a.startswith(b"PK\x03\x04") and b.startswith(b"PK\x03\x04"):
        za, zb = zipfile.ZipFile(io.BytesIO(a)), zipfile.ZipFile(io.BytesIO(b))
        ia, ib = za.infolist(), zb.infolist()
        if [i.filename for i in ia] != [i.filename for i in ib]:
            return [f"{label}: entries differ or come in another order"]
        for x, y in zip(ia, ib):
            for field in ("date_time", "external_attr", "create_system", "compress_type", "extra", "comment"):
                if getattr(x, field) != getattr(y, field):
                    value_a, value_b = getattr(x, field), getattr(y, field)
                    if field == "external_attr":
                        value_a, value_b = oct(value_a >> 16), oct(value_b >> 16)
                    found.append(f"{label}: {x.filename}: {field} {value_a} and {value_b}")
            found += compare_bytes(f"{label}: {x.filename}", za.read(x), zb.read(y))
        return found or contents(label, a, b)
    return contents(label, a, b)


def main():
    first, second = sys.argv[1:3]
    names = sys.argv[3:]
    differences = []
    for name in names:
        with open(f"{first}/{name}", "rb") as fa, open(f"{second}/{name}", "rb") as fb:
            differences += compare_bytes(name, fa.read(), fb.read())
    for line in differences:
        print(f"reproduce: {line}")
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
