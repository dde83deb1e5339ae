"""Application package variants for the release proof's fixtures: a valid package, and one
variant per refusal of the package rules and the delivery list, made with zipfile and patched
where zipfile cannot write the fault."""
import hashlib
import io
import json
import struct
import zipfile

USER_SETUP = "ui/native/kova_steam_user_setup.exe"
STORE_SETUP = "ui/native/kova_steam_setup.exe"
BRIDGE = "ui/native/kova_steam.dll"
LIST = "ui/native/steam-delivery-files.json"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def filler(label, size):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(label.encode() + counter.to_bytes(4, "little")).digest()
        counter += 1
    return bytes(out[:size])


def sha(data):
    return hashlib.sha256(data).hexdigest()


def default_members():
    return {
        "KOVA.exe": filler("app", 300000),
        "kova_updater.exe": filler("updater", 5000),
        "ui/index.html": b"<!doctype html><title>KOVA</title>",
        USER_SETUP: filler("user setup", 40000),
        STORE_SETUP: filler("store setup", 60000),
        BRIDGE: filler("bridge", 20000),
    }


def delivery_list(members, app_version, sdk_version, sdk_closure):
    return {
        "schema": "kova.steam-delivery-files.v1",
        "app_version": app_version,
        "sdk_version": sdk_version,
        "sdk_closure_sha256": sdk_closure,
        "owned_files": [{"path": p, "bytes": len(members[p]), "sha256": sha(members[p])}
                        for p in (USER_SETUP, STORE_SETUP, BRIDGE)],
        "files": [
            {"name": "MicrosoftEdgeWebview2Setup.exe", "destination": "redist/MicrosoftEdgeWebview2Setup.exe",
             "publisher": "Microsoft Corporation", "deliveries": ["steam"], "sha256": sha(b"webview2 setup"),
             "bytes": 1862416},
            {"name": "steam_api64.dll", "destination": "ui/native/steam_api64.dll", "publisher": "Valve Corp.",
             "deliveries": ["website-installer", "steam"], "sha256": sha(b"steam api"), "bytes": 298384},
        ],
    }


def build(entries, padding=0):
    """entries: (name, bytes or None for a folder, external attributes or None) in order;
    `padding` bytes of a stored member ui/padding.bin first."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        if padding:
            info = zipfile.ZipInfo("ui/padding.bin", date_time=(2026, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = 0o100644 << 16
            archive.writestr(info, filler("padding", padding))
        for name, data, attributes in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if data is None else zipfile.ZIP_DEFLATED
            if attributes is not None:
                info.external_attr = attributes
            elif name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            # The fastest level: a test makes its package for each run, and a level-6 deflate of
            # the 33 MB store setup took three times as long for a tenth fewer bytes.
            archive.writestr(info, b"" if data is None else data, compresslevel=1)
    return bytearray(buffer.getvalue())


def headers(package, name):
    """Offsets of the local and central headers of the member `name` (bytes)."""
    encoded = name.encode("utf-8") if isinstance(name, str) else name
    central = package.rfind(b"PK\x05\x06")
    start = struct.unpack_from("<I", package, central + 16)[0]
    at = start
    while package[at:at + 4] == b"PK\x01\x02":
        length, extra, comment = struct.unpack_from("<HHH", package, at + 28)
        if package[at + 46:at + 46 + length] == encoded:
            return struct.unpack_from("<I", package, at + 42)[0], at
        at += 46 + length + extra + comment
    raise KeyError(name)


def patch(package, name, local_fields=(), central_fields=()):
    local, central = headers(package, name)
    for offset, fmt, value in local_fields:
        struct.pack_into(fmt, package, local + offset, value)
    for offset, fmt, value in central_fields:
        struct.pack_into(fmt, package, central + offset, value)


def both(package, name, local_offset, central_offset, fmt, value):
    patch(package, name, [(local_offset, fmt, value)], [(central_offset, fmt, value)])


def packages(app_version, sdk_version, sdk_closure):
    """(valid package bytes, rows): each row a name, the package bytes and the expected word."""
    rows = []

    def make(members=None, list_value=None, list_bytes=None, extra=()):
        members = dict(default_members() if members is None else members)
        listing = delivery_list(members, app_version, sdk_version, sdk_closure) if list_value is None else list_value
        text = canonical(listing) if list_bytes is None else list_bytes
        entries = [("ui/", None, None), ("ui/native/", None, None)]
        entries += [(name, data, None) for name, data in members.items()]
        entries.append((LIST, text, None))
        entries += list(extra)
        return build(entries)

    valid = make()

    def row(name, package, word):
        rows.append((name, bytes(package), word))

    row("not a zip", filler("noise", 4000), "zip_open")
    row("no members", build([]), "zip_entry_bound")
    many = [("ui/f%04d" % i, b"x", None) for i in range(4097 - 9)]
    row("4097 members", make(extra=many), "zip_entry_bound")
    row("4096 members", make(extra=many[:-1]), "")
    p = make()
    both(p, "KOVA.exe", 14, 16, "<I", 0)
    patch(p, "KOVA.exe", [(14, "<I", zipfile.crc32(b"other") & 0xFFFFFFFF)])
    row("a local header that disagrees", p, "zip_open")
    p = make(extra=[("ui/x_txt", b"hidden", None)])
    local, central = headers(p, "ui/x_txt")
    p[local + 30 + 4] = 0
    p[central + 46 + 4] = 0
    row("a NUL in a stored name", p, "zip_name_bound")
    row("a 512-byte name", make(extra=[("ui/" + "n" * 509, b"x", None)]), "zip_name_bound")
    row("a 511-byte name", make(extra=[("ui/" + "n" * 508, b"x", None)]), "")
    row("a backslash in a name", make(extra=[("ui\\x", b"x", None)]), "zip_path")
    row("KOVA.exe in two cases", make(extra=[("kova.EXE", b"x", None)]), "zip_alias")
    row("two ui members in two cases", make(extra=[("ui/A.txt", b"x", None), ("ui/a.txt", b"y", None)]),
        "zip_alias")
    row("a folder ui/ beside a file ui", build([("ui/", None, None), ("ui", b"x", None)]), "zip_alias")
    row("a symbolic link", make(extra=[("ui/link", b"target", 0xA1FF << 16)]), "zip_special_file")
    row("a reparse point", make(extra=[("ui/point", b"x", (0o100644 << 16) | 0x400)]), "zip_features")
    p = make(extra=[("ui/secret", b"x" * 100, None)])
    both(p, "ui/secret", 6, 8, "<H", 1)
    row("an encrypted member", p, "zip_features")
    for method in (12, 14):
        p = make(extra=[("ui/packed", b"x" * 100, None)])
        both(p, "ui/packed", 8, 10, "<H", method)
        row("method %d" % method, p, "zip_features")
    row("a read-me at the root", make(extra=[("README.txt", b"hello", None)]), "legacy_zip_root")
    p = make(extra=[("ui/big", b"x" * 100, None)])
    both(p, "ui/big", 22, 24, "<I", 2147483649)
    row("a member past 2 GiB", p, "zip_expansion_bound")
    p = make(extra=[("ui/big1", b"x" * 100, None), ("ui/big2", b"y" * 100, None)])
    both(p, "ui/big1", 22, 24, "<I", 1073741825)
    both(p, "ui/big2", 22, 24, "<I", 1073741824)
    row("members summing past 2 GiB", p, "zip_expansion_bound")
    p = make()
    both(p, "KOVA.exe", 22, 24, "<I", 2147483649)
    row("KOVA.exe declared past 2 GiB", p, "zip_expansion_bound")
    p = make()
    local, central = headers(p, "KOVA.exe")
    crc = struct.unpack_from("<I", p, local + 14)[0] ^ 1
    both(p, "KOVA.exe", 14, 16, "<I", crc)
    row("a CRC error in KOVA.exe", p, "member_extract")
    p = make()
    size = struct.unpack_from("<I", p, headers(p, "KOVA.exe")[0] + 22)[0]
    both(p, "KOVA.exe", 22, 24, "<I", size + 1000)
    row("a member declaring more than it holds", p, "member_extract")
    row("a delivery list of 65537 bytes", make(list_bytes=b"{" + b" " * 65535 + b"}"), "member_bound")
    members = default_members()
    del members[BRIDGE]
    row("no bridge library", make(members=members, list_value=delivery_list(dict(default_members()), app_version,
                                                                                 sdk_version, sdk_closure)),
        "missing_member")
    members = default_members()
    del members["KOVA.exe"]
    row("no application", make(members=members), "missing_member")
    members = default_members()
    members[BRIDGE] = b""
    row("an empty bridge library", make(members=members), "member_bound")

    def list_row(name, change, word):
        listing = delivery_list(default_members(), app_version, sdk_version, sdk_closure)
        change(listing)
        row(name, make(list_value=listing), word)

    list_row("an owned path twice", lambda l: l["owned_files"].__setitem__(1, dict(l["owned_files"][0])),
             "owned_duplicate")
    list_row("two owned entries", lambda l: l["owned_files"].pop(), "owned_count")
    list_row("KOVA.exe owned", lambda l: l["owned_files"][2].__setitem__("path", "KOVA.exe"), "owned_path")
    list_row("another bridge digest", lambda l: l["owned_files"][2].__setitem__("sha256", sha(b"x")),
             "owned_binding")
    list_row("another setup size", lambda l: l["owned_files"][0].__setitem__("bytes", 1), "owned_binding")
    list_row("a file name twice", lambda l: l["files"].__setitem__(1, dict(l["files"][0])), "delivery_duplicate")
    list_row("another file name", lambda l: l["files"][1].__setitem__("name", "other.dll"), "delivery_name")
    list_row("three files", lambda l: l["files"].append(dict(l["files"][1], name="third.dll")), "delivery_count")
    list_row("deliveries out of order", lambda l: l["files"][1].__setitem__("deliveries", ["steam",
             "website-installer"]), "delivery_scope")
    list_row("publisher Microsoft", lambda l: l["files"][0].__setitem__("publisher", "Microsoft"),
             "identity_mismatch")
    list_row("an upper-case file digest", lambda l: l["files"][0].__setitem__("sha256", sha(b"w").upper()),
             "sha256_shape")
    list_row("another app version", lambda l: l.__setitem__("app_version", "9.9.9"), "identity_mismatch")
    list_row("another SDK version", lambda l: l.__setitem__("sdk_version", "0.1"), "identity_mismatch")
    list_row("another SDK closure", lambda l: l.__setitem__("sdk_closure_sha256", sha(b"y")), "identity_mismatch")
    list_row("an extra list member", lambda l: l.__setitem__("note", "x"), "object_schema")
    listing = delivery_list(default_members(), app_version, sdk_version, sdk_closure)
    row("a list that is not canonical", make(list_bytes=canonical(listing).replace(b'":', b'": ')),
        "json_canonical")
    return bytes(valid), rows
