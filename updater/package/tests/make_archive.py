"""Writes a zip archive from a JSON description, crafted where asked.

Usage: make_archive.py <description.json> <archive>

The description is a list of entries, each an object with:
  name      stored name (text)
  data      content (text), or
  fill      that many bytes of "k"
  dir       true for a directory entry
  attr      external attributes (integer) to store
  declare   an uncompressed size to declare in place of the real one
  badcrc    true to store a wrong CRC
or the object {"truncate": n, "entries": [...]} to cut the last n bytes off.
"""
import json
import struct
import sys
import zipfile


def patch_headers(raw, infos, patches):
    data = bytearray(raw)
    for info, (declare, badcrc) in zip(infos, patches):
        if declare is None and not badcrc:
            continue
        local = info.header_offset
        assert data[local:local + 4] == b"PK\x03\x04"
        if declare is not None:
            struct.pack_into("<I", data, local + 22, declare)
        if badcrc:
            crc = struct.unpack_from("<I", data, local + 14)[0]
            struct.pack_into("<I", data, local + 14, crc ^ 0xFFFFFFFF)
    # The central directory, in the same order.
    at = data.rfind(b"PK\x05\x06")
    count, _, start = struct.unpack_from("<HIL", data, at + 10)
    offset = start
    for (declare, badcrc) in patches:
        assert data[offset:offset + 4] == b"PK\x01\x02"
        if declare is not None:
            struct.pack_into("<I", data, offset + 24, declare)
        if badcrc:
            crc = struct.unpack_from("<I", data, offset + 16)[0]
            struct.pack_into("<I", data, offset + 16, crc ^ 0xFFFFFFFF)
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, offset + 28)
        offset += 46 + name_len + extra_len + comment_len
    return bytes(data)


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        description = json.load(handle)
    truncate = 0
    if isinstance(description, dict):
        truncate = description.get("truncate", 0)
        description = description["entries"]
    target = sys.argv[2]
    patches = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in description:
            info = zipfile.ZipInfo(entry["name"], date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if "attr" in entry:
                info.external_attr = entry["attr"]
            elif entry.get("dir"):
                info.external_attr = 0x10
            if "fill" in entry:
                payload = b"k" * entry["fill"]
            else:
                payload = entry.get("data", "").encode("utf-8")
            archive.writestr(info, payload)
            patches.append((entry.get("declare"), entry.get("badcrc", False)))
        infos = archive.infolist()
    with open(target, "rb") as handle:
        raw = handle.read()
    raw = patch_headers(raw, infos, patches)
    if truncate:
        raw = raw[:-truncate]
    with open(target, "wb") as handle:
        handle.write(raw)


if __name__ == "__main__":
    main()
