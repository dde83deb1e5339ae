#!/usr/bin/python3
"""Makes a 512 MiB application package for the binding benchmark: 150 MiB of members that are
read (deflated), the rest one stored member under ui/ that is checked and skipped.

    make_large_package.py <out file> <app version> <SDK version> <SDK closure sha256>
"""
import hashlib
import json
import os
import random
import sys
import zipfile

import release_packages as rp

MIB = 1 << 20


def main():
    out, app_version, sdk_version, sdk_closure = sys.argv[1:5]
    generator = random.Random(20260601)
    members = {
        "KOVA.exe": generator.randbytes(100 * MIB),
        rp.USER_SETUP: generator.randbytes(20 * MIB),
        rp.STORE_SETUP: generator.randbytes(25 * MIB),
        rp.BRIDGE: generator.randbytes(5 * MIB),
    }
    listing = rp.delivery_list(members, app_version, sdk_version, sdk_closure)
    with zipfile.ZipFile(out + ".tmp", "w") as archive:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, date_time=(2026, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            archive.writestr(info, data, compresslevel=1)
        info = zipfile.ZipInfo(rp.LIST, date_time=(2026, 6, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, rp.canonical(listing))
        used = sum(len(d) for d in members.values()) + 8192
        info = zipfile.ZipInfo("ui/assets/bulk.bin", date_time=(2026, 6, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o100644 << 16
        with archive.open(info, "w", force_zip64=False) as bulk:
            left = 512 * MIB - used
            block = generator.randbytes(4 * MIB)
            while left > 0:
                bulk.write(block[:min(left, len(block))])
                left -= len(block)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
