#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: small valid files of every kind.

Usage: make_corpus.py OUTDIR   (creates OUTDIR/<target>/ for every target)
"""
import os
import random
import struct
import sys


def stream_literal(data):
    """A valid compressed stream holding data as literals (5-byte header)."""
    out = bytearray([0x10, 0xFB]) + len(data).to_bytes(3, "big")
    i = 0
    while len(data) - i > 3:
        k = min((len(data) - i) // 4, 28)
        out.append(0xE0 + k - 1)
        out += data[i:i + 4 * k]
        i += 4 * k
    out.append(0xFC + len(data) - i)
    out += data[i:]
    return bytes(out)


def stream_runs(byte, count):
    """One literal, then copies at offset 1 (three-byte and four-byte codes)."""
    out = bytearray([0x10, 0xFB]) + count.to_bytes(3, "big")
    left = count - 1
    first = True
    while left > 0:
        n = min(left, 1028)
        if n < 5:
            break
        lit = 1 if first else 0
        out += bytes([0xC0 + (((n - 5) >> 6) & 0x0C) + lit, 0, 0, (n - 5) & 0xFF])
        if first:
            out.append(byte)
        first = False
        left -= n
    tail = bytes([byte]) * left if not first else bytes([byte]) * (left + 1)
    out.append(0xFC + len(tail))
    out += tail
    return bytes(out), count - (len(tail) if first else 0)


def package(resources, flags=None, magic=b"DBPF", dup_offsets=()):
    """resources: list of (type, group, instance, stored bytes, mem_size, compressed)."""
    body = bytearray()
    records = []
    for t, g, inst, stored, mem, comp in resources:
        records.append((t, g, inst, 96 + len(body), len(stored) | 0x80000000, mem, 0xFFFF if comp else 0))
        body += stored
    for src, dst in dup_offsets:  # a record pointing at another's bytes
        t, g, inst, off, ds, mem, comp = records[dst]
        records[src] = (records[src][0], records[src][1], records[src][2], off, ds, mem, comp)
    if flags is None:
        flags = 0
    index = bytearray(struct.pack("<I", flags))
    r0 = records[0] if records else (0, 0, 0, 0, 0, 0, 0)
    if flags & 1:
        index += struct.pack("<I", r0[0])
    if flags & 2:
        index += struct.pack("<I", r0[1])
    if flags & 4:
        index += struct.pack("<I", r0[2] >> 32)
    for t, g, inst, off, ds, mem, comp in records:
        if not flags & 1:
            index += struct.pack("<I", t)
        if not flags & 2:
            index += struct.pack("<I", g)
        if not flags & 4:
            index += struct.pack("<I", inst >> 32)
        index += struct.pack("<IIIIHH", inst & 0xFFFFFFFF, off, ds, mem, comp, 1)
    header = bytearray(96)
    header[0:4] = magic
    struct.pack_into("<II", header, 4, 2, 0)
    struct.pack_into("<I", header, 0x24, len(records))
    struct.pack_into("<I", header, 0x2C, len(index))
    struct.pack_into("<I", header, 0x3C, 3)
    struct.pack_into("<I", header, 0x40, 96 + len(body))
    return bytes(header + body + index)


def sims3pack(files, header_word=0x0101, without_length=()):
    manifest = bytearray(b'<?xml version="1.0" encoding="utf-8"?>\r\n<Sims3Package Type="Object">\r\n')
    data = bytearray()
    for i, f in enumerate(files):
        length = b"" if i in without_length else b"    <Length>%d</Length>\r\n" % len(f)
        manifest += (b"  <PackagedFile>\r\n    <Name>f%d</Name>\r\n%s"
                     b"    <Offset>%d</Offset>\r\n    <Crc>0</Crc>\r\n  </PackagedFile>\r\n" % (i, length, len(data)))
        data += f
    manifest += b"</Sims3Package>\r\n"
    return struct.pack("<I", 7) + b"TS3Pack" + struct.pack("<HI", header_word, len(manifest)) + bytes(manifest) + bytes(data)


def main():
    out = sys.argv[1]
    rnd = random.Random(1)
    text = b"the quick brown fox jumps over the lazy dog " * 6
    noise = bytes(rnd.randrange(256) for _ in range(200))
    run, run_len = stream_runs(0x41, 3000)
    res = [
        (0x220557DA, 0, 0x0123456789ABCDEF, text, len(text), False),
        (0x220557DA, 0, 0x0123456789ABCDF0, stream_literal(noise), len(noise), True),
        (0x034AEECB, 7, 0x0123456700000001, run, run_len, True),
        (0x034AEECB, 7, 0x0123456700000002, b"short", 5, False),
        (0x0, 0, 0, b"", 0, False),
    ]
    packages = {
        "plain": package(res),
        "flags3": package(res, flags=3),
        "flags5": package(res, flags=5),
        "flags7": package([r for r in res if r[0] == 0x220557DA], flags=7),
        "dbpp": package(res, magic=b"DBPP"),
        "duplicates": package(res + [res[0], res[1]], dup_offsets=[(5, 0)]),
        "empty": package([]),
    }
    s3 = {
        "s3_packages": sims3pack([packages["plain"], b"raw bytes!", packages["dbpp"]]),
        "s3_raw": sims3pack([b"0123456789"]),
        # A package without Length, followed by other data: its block cannot describe it.
        "s3_regression_package_without_length": sims3pack([packages["plain"], b"raw bytes!"], without_length=(0,)),
        # An empty file without Length just before a package: written there, it would read as the package.
        "s3_regression_empty_without_length": sims3pack([b"raw", b"", packages["plain"]], without_length=(1,)),
    }
    streams = {
        "literal": stream_literal(noise),
        "runs": run,
        "text": stream_literal(text),
    }
    targets = {
        "fuzz_decompress": {**{k: len(noise).to_bytes(2, "little") + v for k, v in streams.items()},
                            # Back-to-back run copies whose wide copies read what they write.
                            "regression_run_copies": bytes.fromhex(
                                "c81010fb000bb8cd000010fb000bb8cd0000ff41cc0000ffcc0000aa00ff41cc0000ffcc0000aafc")},
        "fuzz_compress": {"text": text, "noise": noise, "stretch": b"\xa5\x40" + text[:50], "zeros": bytes(300)},
        "fuzz_fix_header": {k: b"\x00\x00" + v for k, v in packages.items()},
        "fuzz_package": {k + str(m): bytes([m]) + v for k, v in packages.items() for m in range(4)},
        "fuzz_s3pack": {k + str(m): bytes([m]) + v for k, v in s3.items() for m in range(3)},
        "fuzz_pipeline": {k + str(m): bytes([m]) + v for k, v in {**packages, **s3}.items() for m in range(5)},
    }
    for target, files in targets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main()
