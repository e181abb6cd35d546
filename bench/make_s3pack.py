#!/usr/bin/env python3
"""Wraps files in a Sims3Pack: make_s3pack.py OUT FILE...

Each FILE becomes one packaged file, in the order given, with its Offset and
Length in the manifest (its Crc is left 0: the tool recomputes it).
"""
import os
import struct
import sys


def main():
    out, files = sys.argv[1], sys.argv[2:]
    blocks, offset = [], 0
    for path in files:
        length = os.path.getsize(path)
        blocks.append("<PackagedFile><Name>%s</Name><Length>%d</Length><Offset>%d</Offset><Crc>0</Crc>"
                      "</PackagedFile>" % (os.path.basename(path), length, offset))
        offset += length
    manifest = ('<?xml version="1.0" encoding="utf-8"?>\r\n<Sims3Package Type="bench">\r\n'
                + "\r\n".join(blocks) + "\r\n</Sims3Package>").encode()
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 7) + b"TS3Pack" + b"\x01\x01" + struct.pack("<I", len(manifest)))
        f.write(manifest)
        for path in files:
            with open(path, "rb") as src:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    f.write(chunk)


if __name__ == "__main__":
    main()
