#!/usr/bin/python3
"""Makes the release proof's test fixtures into a build folder: a test release authority
(a P-384 key made for this build and never kept in the tree), a receipt it signs, and one
mutated receipt per refusal the check must make, as rows of receipt_rows.json.

    make_release_proof.py <out dir> <source repository> <channel> <app version> <engine version>
        <SDK version> <SDK closure sha256>

The application package and its variants (release_packages.py) land beside them: app.zip,
which the receipt binds, and one package per row of package_rows.json.

The signatures are made here, independently of the verifier: ES384 over the JWS signing
input, the DER form turned into r and s of 48 bytes each.
"""
import base64
import copy
import hashlib
import json
import os
import sys

import release_packages

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def new_authority(publisher):
    key = ec.generate_private_key(ec.SECP384R1())
    numbers = key.public_key().public_numbers()
    x = b64(numbers.x.to_bytes(48, "big"))
    y = b64(numbers.y.to_bytes(48, "big"))
    jwk = canonical({"crv": "P-384", "kty": "EC", "x": x, "y": y})
    record = {
        "keyId": b64(hashlib.sha256(jwk).digest()),
        "publicX": x,
        "publicY": y,
        "certificateDerSha256": hashlib.sha256(b"test code-signing certificate " + publisher.encode()).hexdigest(),
        "certificateSubject": "CN=" + publisher + ", O=" + publisher + ", C=DE",
        "publisher": publisher,
        "validFrom": "2026-01-01T00:00:00.000Z",
        "validUntil": "2027-01-01T00:00:00.000Z",
    }
    return key, record


def sign(key, signing_input):
    r, s = utils.decode_dss_signature(key.sign(signing_input, ec.ECDSA(hashes.SHA384())))
    return r.to_bytes(48, "big") + s.to_bytes(48, "big")


def jws(key, header, payload, signature=None):
    """header and payload: JSON values (written canonically) or bytes (written as given)."""
    header_bytes = header if isinstance(header, bytes) else canonical(header)
    payload_bytes = payload if isinstance(payload, bytes) else canonical(payload)
    signing_input = (b64(header_bytes) + "." + b64(payload_bytes)).encode("ascii")
    if signature is None:
        signature = sign(key, signing_input)
    return signing_input.decode("ascii") + "." + b64(signature)


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def digest(label):
    return hashlib.sha256(label.encode()).hexdigest()


def main():
    out, repository, channel, app_version, engine_version, sdk_version, sdk_closure = sys.argv[1:8]
    os.makedirs(os.path.join(out, "packages"), exist_ok=True)
    package, package_rows = release_packages.packages(app_version, sdk_version, sdk_closure)
    write(os.path.join(out, "app.zip"), package)
    listed = []
    for index, (name, data, word) in enumerate(package_rows):
        file_name = "package_%03d.zip" % index
        write(os.path.join(out, "packages", file_name), data)
        listed.append({"name": name, "file": file_name, "word": word, "sha256": hashlib.sha256(data).hexdigest(),
                       "bytes": len(data)})
    write(os.path.join(out, "package_rows.json"), canonical(listed))
    key, authority = new_authority("KOVA Test Publisher")
    other_key, other = new_authority("Other Publisher")
    values = {
        "requestNonce": digest("request nonce"),
        "channel": channel,
        "appVersion": app_version,
        "engineVersion": engine_version,
        "contractSha256": digest("release contract"),
        "sourceRepository": repository,
    }
    header = {"alg": "ES384", "kid": authority["keyId"], "typ": "kova-native-release-receipt+jws"}
    artifacts = []
    for role, name, size in (("installer", "KOVA-Setup.exe", 73400320), ("app_package", "app.zip", len(package)),
                             ("engine_package", "engine.zip", 31457280), ("driver_package", "driver.cab", 1048576)):
        artifacts.append({"role": role, "file_name": name, "bytes": size,
                          "sha256": hashlib.sha256(package).hexdigest() if role == "app_package" else digest(name),
                          "signature_receipt_sha256": digest("timestamp " + name)})
    payload = {
        "schema": "kova.native-release-receipt.v2",
        "receipt_id": "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c",
        "request_nonce": values["requestNonce"],
        "issued_at": "2026-06-01T12:00:00.000Z",
        "expires_at": "2026-06-01T12:30:00.000Z",
        "source": {
            "repository": repository,
            "commit_sha": hashlib.sha1(b"commit").hexdigest(),
            "tree_sha": hashlib.sha1(b"tree").hexdigest(),
            "native_inventory_sha256": digest("native inventory"),
            "build_control_sha256": digest("build control"),
        },
        "release": {"channel": channel, "app_version": app_version, "engine_version": engine_version,
                    "driver_version": "10.0.1.5", "publisher": authority["publisher"]},
        "artifacts": artifacts,
        "signing": {
            "certificate_der_sha256": authority["certificateDerSha256"],
            "certificate_subject": authority["certificateSubject"],
            "timestamp_receipt_sha256": digest("timestamp receipt"),
            "release_authority_sha256": base64.urlsafe_b64decode(authority["keyId"] + "=").hex(),
        },
        "contract_sha256": values["contractSha256"],
    }
    now = 1780315260  # 2026-06-01T12:01:00Z
    valid = jws(key, header, payload)

    rows = []

    def row(name, receipt, word, now_seconds=now, authority_change=None, values_change=None):
        entry = {"name": name, "receipt": receipt, "word": word, "now": now_seconds}
        if authority_change:
            entry["authority"] = authority_change
        if values_change:
            entry["values"] = values_change
        rows.append(entry)

    def changed(path, value, delete=False):
        edited = copy.deepcopy(payload)
        target = edited
        for step in path[:-1]:
            target = target[step]
        if delete:
            del target[path[-1]]
        else:
            target[path[-1]] = value
        return edited

    def payload_row(name, path, value, word, delete=False):
        row(name, jws(key, header, changed(path, value, delete)), word)

    head, body, tail = valid.split(".")
    # The file and its segments.
    row("127 bytes", "A" * 127, "receipt_bound")
    row("32769 bytes", "A" * 32769, "receipt_bound")
    row("one dot", head + "." + body + tail, "receipt_segments")
    row("four segments", head + "." + body + ".AAAA." + tail, "base64_character")
    row("a plus sign", head + "." + body + ".+" + tail[1:], "base64_character")
    row("a solidus", head + "." + body + "./" + tail[1:], "base64_character")
    row("a fill character", head + "." + body + "." + tail[:-1] + "=", "base64_character")
    row("length one past a group", head + "." + body + "." + tail + "A", "base64_bound")
    row("a signature past 96 bytes", head + "." + body + "." + tail + "AAAA", "base64_bound")
    for segment, text in (("header", head), ("payload", body)):
        if len(text) % 4 in (2, 3):
            alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
            bumped = text[:-1] + alphabet[alphabet.index(text[-1]) + 1]
            parts = [head, body, tail]
            parts[0 if segment == "header" else 1] = bumped
            row("spare bits in the " + segment, ".".join(parts), "base64_canonical")
            break
    else:
        raise SystemExit("no segment with spare bits")
    # The protected header.
    header_text = canonical(header).decode()
    row("blanks in the header", jws(key, header_text.replace(":", ": ").encode(), payload), "json_canonical")
    row("typ before kid", jws(key, ('{"alg":"ES384","typ":"kova-native-release-receipt+jws","kid":"%s"}'
                                    % authority["keyId"]).encode(), payload), "json_canonical")
    row("alg ES256", jws(key, dict(header, alg="ES256"), payload), "identity_mismatch")
    row("another typ", jws(key, dict(header, typ="JWT"), payload), "identity_mismatch")
    row("a 44-byte kid", jws(key, dict(header, kid=authority["keyId"] + "A"), payload), "string_bound")
    row("an extra header member", jws(key, dict(header, cty="json"), payload), "object_schema")
    row("an unknown kid", jws(key, dict(header, kid=b64(hashlib.sha256(b"nobody").digest())), payload),
        "unknown_authority")
    row("a kid twice", jws(key, ('{"alg":"ES384","kid":"%s","kid":"%s","typ":"kova-native-release-receipt+jws"}'
                                 % (authority["keyId"], authority["keyId"])).encode(), payload), "json_duplicate")
    # The signature.
    row("a payload byte changed", head + "." + b64(canonical(changed(["receipt_id"],
        "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5d"))) + "." + tail, "receipt_signature")
    row("signed by another key", jws(other_key, header, payload), "receipt_signature")
    row("a 95-byte signature", head + "." + body + "." + b64(sign(key, (head + "." + body).encode())[:95]),
        "P384_shape")
    row("s of the order's size", head + "." + body + "." + b64(b"\x00" * 47 + b"\x01" + b"\xff" * 48),
        "receipt_signature")
    # The payload, re-signed.
    row("blanks in the payload", jws(key, header, canonical(payload).replace(b'":', b'": ')), "json_canonical")
    row("a trailing line feed", jws(key, header, canonical(payload) + b"\n"), "json_canonical")
    nested = {"a": 1}
    for _ in range(16):
        nested = {"n": nested}
    payload_row("too deep", ["extra"], nested, "json_depth")
    payload_row("an extra member", ["extra"], 1, "object_schema")
    payload_row("a missing member", ["contract_sha256"], None, "object_schema", delete=True)
    payload_row("another schema", ["schema"], "kova.native-release-receipt.v1", "identity_mismatch")
    payload_row("a 37-character receipt id", ["receipt_id"], "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c0",
                "string_bound")
    payload_row("a receipt id not a UUID", ["receipt_id"], "3f2b8c1e-9a4d-4e7f-b6c5_0d1e2f3a4b5c", "receipt_uuid")
    payload_row("another request nonce", ["request_nonce"], digest("another nonce"), "identity_mismatch")
    payload_row("another contract", ["contract_sha256"], digest("another contract"), "identity_mismatch")
    payload_row("issued without milliseconds", ["issued_at"], "2026-06-01T12:00:00Z", "timestamp_shape")
    payload_row("issued on 31 June", ["issued_at"], "2026-06-31T12:00:00.000Z", "timestamp_value")
    payload_row("expires when issued", ["expires_at"], "2026-06-01T12:00:00.000Z", "receipt_interval")
    payload_row("expires after more than an hour", ["expires_at"], "2026-06-01T13:00:00.001Z", "receipt_interval")
    row("expires after exactly an hour", jws(key, header, changed(["expires_at"], "2026-06-01T13:00:00.000Z")),
        "")
    row("issued long before the authority", jws(key, header, dict(changed(["issued_at"], "2025-12-31T23:54:59.999Z"),
        expires_at="2026-01-01T00:10:00.000Z")), "authority_interval")
    row("issued five minutes before the authority", jws(key, header, dict(
        changed(["issued_at"], "2025-12-31T23:55:00.000Z"), expires_at="2026-01-01T00:10:00.000Z")), "",
        now_seconds=1767225600)
    row("expires after the authority", jws(key, header, dict(changed(["issued_at"], "2026-12-31T23:50:00.000Z"),
        expires_at="2027-01-01T00:00:00.001Z")), "authority_interval", now_seconds=1798761600)
    row("issued at the authority's end", jws(key, header, dict(changed(["issued_at"], "2027-01-01T00:00:00.000Z"),
        expires_at="2027-01-01T00:10:00.000Z")), "authority_interval", now_seconds=1798761600,
        authority_change={"validUntil": "2027-01-01T00:00:00.000Z"})
    row("an authority ending before it starts", valid, "authority_interval",
        authority_change={"validFrom": "2027-01-01T00:00:00.000Z", "validUntil": "2026-01-01T00:00:00.000Z"})
    row("issued more than five minutes ahead", valid, "future_receipt", now_seconds=1780315200 - 301)
    row("issued five minutes ahead", valid, "", now_seconds=1780315200 - 300)
    row("a clock beyond the year 9999", valid, "future_receipt", now_seconds=253402300800)
    row("expired long ago still verifies", valid, "", now_seconds=1900000000)
    payload_row("another repository", ["source", "repository"], repository[:-1] + "x", "identity_mismatch")
    payload_row("an upper-case commit", ["source", "commit_sha"], payload["source"]["commit_sha"].upper(),
                "source_sha")
    payload_row("a zero commit", ["source", "commit_sha"], "0" * 40, "source_sha")
    payload_row("a 41-character commit", ["source", "commit_sha"], "a" * 41, "string_bound")
    payload_row("a commit that is a number", ["source", "commit_sha"], 7, "string_type")
    payload_row("a missing tree", ["source", "tree_sha"], None, "object_schema", delete=True)
    payload_row("an upper-case inventory digest", ["source", "native_inventory_sha256"],
                digest("native inventory").upper(), "sha256_shape")
    payload_row("another channel", ["release", "channel"], "beta" if channel == "stable" else "stable",
                "identity_mismatch")
    payload_row("another app version", ["release", "app_version"], "9.9.9", "identity_mismatch")
    payload_row("another engine version", ["release", "engine_version"], "9.9.9", "identity_mismatch")
    payload_row("driver version 256.0.0.0", ["release", "driver_version"], "256.0.0.0", "version_bound")
    payload_row("driver version 1.100.0.0", ["release", "driver_version"], "1.100.0.0", "driver_version_bound")
    payload_row("driver version 0.0.0.0", ["release", "driver_version"], "0.0.0.0", "driver_build_bound")
    payload_row("another publisher", ["release", "publisher"], "Someone Else", "identity_mismatch")
    payload_row("another certificate", ["signing", "certificate_der_sha256"], digest("x"), "identity_mismatch")
    payload_row("another subject", ["signing", "certificate_subject"], "CN=Someone", "identity_mismatch")
    payload_row("a zero timestamp receipt", ["signing", "timestamp_receipt_sha256"], "0" * 64, "sha256_shape")
    payload_row("another authority digest", ["signing", "release_authority_sha256"], digest("x"),
                "identity_mismatch")
    payload_row("three artifacts", ["artifacts"], artifacts[:3], "artifact_count")
    payload_row("artifacts not an array", ["artifacts"], {"a": 1}, "artifact_count")

    def artifact_row(name, index, member, value, word, delete=False):
        edited = copy.deepcopy(artifacts)
        if delete:
            del edited[index][member]
        else:
            edited[index][member] = value
        payload_row(name, ["artifacts"], edited, word)

    artifact_row("an artifact with an extra member", 0, "note", "x", "object_schema")
    artifact_row("an artifact with another member", 0, "bytes", None, "object_schema", delete=True)
    edited = copy.deepcopy(artifacts)
    edited[2]["size"] = edited[2].pop("bytes")
    payload_row("an artifact member renamed", ["artifacts"], edited, "object_field")
    payload_row("roles swapped", ["artifacts"], [artifacts[1], artifacts[0]] + artifacts[2:], "identity_mismatch")
    artifact_row("a file name -a", 3, "file_name", "-a", "artifact_name")
    artifact_row("a file name twice", 2, "file_name", "app.zip", "artifact_name")
    artifact_row("a 201-byte file name", 0, "file_name", "a" * 201, "string_bound")
    artifact_row("bytes 0", 0, "bytes", 0, "integer_bound")
    artifact_row("bytes 2^53", 0, "bytes", 2 ** 53, "integer_bound")
    artifact_row("bytes 2^53 - 1", 0, "bytes", 2 ** 53 - 1, "")
    artifact_row("bytes -1", 0, "bytes", -1, "integer_positive")
    artifact_row("bytes 5.5", 0, "bytes", 5.5, "integer_type")
    artifact_row("bytes a string", 0, "bytes", "5", "integer_type")
    artifact_row("a zero artifact digest", 3, "sha256", "0" * 64, "sha256_shape")
    artifact_row("an upper-case signature receipt digest", 1, "signature_receipt_sha256",
                 digest("timestamp app.zip").upper(), "sha256_shape")
    artifact_row("an app package past 2 GiB", 1, "bytes", 2147483649, "app_package_bound")
    artifact_row("an app package of 2 GiB", 1, "bytes", 2147483648, "")
    # Compiled values the check refuses to work with.
    row("no compiled authority", valid, "compiled_authority_missing", values_change={"authorities": 0})
    row("four compiled authorities", valid, "compiled_authority_missing", values_change={"authorities": 4})
    row("a compiled authority twice", valid, "duplicate_authority", values_change={"authorities": -2})
    row("a zero compiled nonce", valid, "compiled_nonce_missing", values_change={"requestNonce": "0" * 64})
    row("no compiled channel", valid, "compiled_channel_missing", values_change={"channel": ""})
    row("unequal compiled versions", valid, "atomic_version", values_change={"engineVersion": "0.0.1"})
    row("a 47-byte X", valid, "P384_shape", authority_change={"publicX": b64(b"\x01" * 47)})
    mismatched = "A" * 43
    row("a thumbprint mismatch", jws(key, dict(header, kid=mismatched), payload), "key_thumbprint",
        authority_change={"keyId": mismatched})
    row("another key under the same key id", valid, "key_thumbprint",
        authority_change={"publicX": other["publicX"], "publicY": other["publicY"],
                          "keyId": authority["keyId"]})

    values["sdkVersion"] = sdk_version
    values["sdkClosureSha256"] = sdk_closure
    documents = {"authority": authority, "other_authority": other, "values": values, "now": now,
                 "header": header, "payload": payload}
    with open(os.path.join(out, "release_proof.json.tmp"), "wb") as f:
        f.write(canonical(documents))
    os.replace(os.path.join(out, "release_proof.json.tmp"), os.path.join(out, "release_proof.json"))
    with open(os.path.join(out, "full.jws.tmp"), "w") as f:
        f.write(valid)
    os.replace(os.path.join(out, "full.jws.tmp"), os.path.join(out, "full.jws"))
    with open(os.path.join(out, "receipt_rows.json.tmp"), "wb") as f:
        f.write(canonical(rows))
    os.replace(os.path.join(out, "receipt_rows.json.tmp"), os.path.join(out, "receipt_rows.json"))


if __name__ == "__main__":
    main()
