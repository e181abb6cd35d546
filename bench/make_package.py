#!/usr/bin/env python3
"""Builds a package of this machine's real files, deterministically, for timing the whole tool.

    make_package.py OUT SIZE_MIB [OUT SIZE_MIB ...]

SIZE_MIB is a whole number of MiB, or of KiB with a "K" suffix ("20K").

Files are found under fixed roots in five kinds (text, XML and SVG,
executables, shared libraries, PNG and JPEG images), sorted by path and
shuffled with a fixed seed, so the same machine always yields the same
package. Each file is cut from its start into resources of 256 bytes to
2 MiB (small ones the most frequent, no more than 2 MiB from one file), and
the kinds take turns until SIZE_MIB MiB of resource bytes are in; when every
kind has run out, the files' next 2 MiB are taken in a second round, and so
on. Every resource is stored uncompressed under its own key; the index
(flags 0) comes last. Prints the number of resources and the package's size.
Several packages named in one call are cut, in order, from that one stream
of resources (the first is the package it would be alone), so they differ
and the files are searched once.
"""
import os
import random
import struct
import sys

MAX_PIECE = 2 << 20
MAX_PER_FILE = 2 << 20


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def find_files(roots, accept, seed):
    found = set()
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in filenames:
                path = os.path.join(dirpath, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) < 256:
                        continue
                except OSError:
                    continue
                if accept(path):
                    found.add(path)
    files = sorted(found)
    random.Random(seed).shuffle(files)
    return files


def piece_size(rng):
    size = 256
    while size < MAX_PIECE and rng.getrandbits(2) != 0:
        size *= 2
    return size + rng.randrange(size)


def pieces(files, seed, round_number):
    """Yields resource-sized pieces of the files' round_number-th 2 MiB, in order."""
    rng = random.Random(seed + 1000 * round_number)
    for path in files:
        try:
            with open(path, "rb") as f:
                f.seek(round_number * MAX_PER_FILE)
                data = f.read(MAX_PER_FILE)
        except OSError:
            continue
        at = 0
        while at < len(data):
            n = min(piece_size(rng), len(data) - at)
            yield data[at:at + n]
            at += n


def resources(kinds):
    """Yields (type, piece) with the kinds taking turns, round after round, until every file is used up."""
    round_number = 0
    while True:
        sources = [(rtype, pieces(files, 10 + i, round_number)) for i, (rtype, files) in enumerate(kinds)]
        produced = False
        while sources:
            for rtype, source in list(sources):
                piece = next(source, None)
                if piece is None:
                    sources.remove((rtype, source))
                    continue
                produced = True
                yield rtype, piece
        if not produced:
            return  # nothing left in any file
        round_number += 1


def write_package(out_path, size, stream):
    records = []
    total = 0
    with open(out_path, "wb") as out:
        out.write(bytes(96))
        for rtype, piece in stream:
            piece = piece[:size - total]
            records.append((rtype, len(records), 96 + total, len(piece)))
            out.write(piece)
            total += len(piece)
            if total >= size:
                break
        index_offset = 96 + total
        index = bytearray(struct.pack("<I", 0))
        for rtype, number, offset, length in records:
            instance = (number * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
            index += struct.pack("<8I", rtype, 0, instance >> 32, instance & 0xFFFFFFFF, offset,
                                 length | 0x80000000, length, 0x00010000)
        out.write(index)
        header = bytearray(96)
        header[0:4] = b"DBPF"
        struct.pack_into("<I", header, 0x04, 2)
        struct.pack_into("<I", header, 0x24, len(records))
        struct.pack_into("<I", header, 0x2C, len(index))
        struct.pack_into("<I", header, 0x3C, 3)
        struct.pack_into("<I", header, 0x40, index_offset)
        out.seek(0)
        out.write(header)
    print(f"{out_path}: {len(records)} resources, {96 + total + len(index)} bytes")


def parse_size(text):
    return int(text[:-1]) << 10 if text.endswith("K") else int(text) << 20


def main():
    if len(sys.argv) < 3 or len(sys.argv) % 2 != 1:
        sys.exit(__doc__)
    outputs = [(sys.argv[i], parse_size(sys.argv[i + 1])) for i in range(1, len(sys.argv), 2)]

    text_suffixes = (".h", ".hpp", ".py", ".pm")
    kinds = [
        (0x0333406C, find_files(["/usr/include", "/usr/share/common-licenses", "/usr/share/perl5", "/usr/lib/python3"],
                                lambda p: p.endswith(text_suffixes) or os.path.basename(os.path.dirname(p)) == "common-licenses", 1)),
        (0x0604ABDA, find_files(["/usr/share"], lambda p: p.endswith((".xml", ".svg")), 2)),
        (0x73E93EEB, find_files(["/usr/bin", "/usr/sbin"], is_elf, 3)),
        (0x6B20C4F3, find_files(["/usr/lib", "/usr/lib64"], lambda p: ".so" in p and is_elf(p), 4)),
        (0x00B2D882, find_files(["/usr/share"], lambda p: p.endswith((".png", ".jpg", ".jpeg")), 5)),
    ]
    stream = resources(kinds)
    for out_path, size in outputs:
        write_package(out_path, size, stream)


if __name__ == "__main__":
    main()
