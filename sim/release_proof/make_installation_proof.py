#!/usr/bin/python3
"""Makes the release proof of one store installation in a test's world, from exactly the files
that installation holds: the application package (steam/proof/app.zip) carrying the
application, both setup programs and a delivery list that names the WebView2 setup, and the
receipt (steam/proof/full.jws) that binds the package, signed by the build's test authority.

    make_installation_proof.py <release proof folder> <out folder> <KOVA.exe> <user setup>
        <store setup> <WebView2 setup> [<padding bytes>]

With padding bytes the package also holds ui/padding.bin of that size, stored, for the
benchmarks' large packages.

The release proof folder is what make_release_proof.py wrote: release_proof.json (the
authority, the compiled values and the payload it signed) and authority.key.pem.
"""
import copy
import hashlib
import json
import os
import sys

import make_release_proof
import release_packages

from cryptography.hazmat.primitives import serialization


def main():
    proof_dir, out, application, user_setup, store_setup, webview = sys.argv[1:7]
    with open(os.path.join(proof_dir, "release_proof.json"), "rb") as f:
        proof = json.load(f)
    with open(os.path.join(proof_dir, "authority.key.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    values = proof["values"]

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    members = release_packages.default_members()
    members["KOVA.exe"] = read(application)
    members[release_packages.USER_SETUP] = read(user_setup)
    members[release_packages.STORE_SETUP] = read(store_setup)
    listing = release_packages.delivery_list(members, values["appVersion"], values["sdkVersion"],
                                             values["sdkClosureSha256"])
    webview_bytes = read(webview)
    for entry in listing["files"]:
        if entry["name"] == "MicrosoftEdgeWebview2Setup.exe":
            entry["sha256"] = hashlib.sha256(webview_bytes).hexdigest()
            entry["bytes"] = len(webview_bytes)
    entries = [("ui/", None, None), ("ui/native/", None, None)]
    entries += [(name, data, None) for name, data in members.items()]
    entries.append((release_packages.LIST, release_packages.canonical(listing), None))
    padding = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    package = bytes(release_packages.build(entries, padding))

    payload = copy.deepcopy(proof["payload"])
    for artifact in payload["artifacts"]:
        if artifact["role"] == "app_package":
            artifact["bytes"] = len(package)
            artifact["sha256"] = hashlib.sha256(package).hexdigest()
    receipt = make_release_proof.jws(key, proof["header"], payload)
    os.makedirs(out, exist_ok=True)
    make_release_proof.write(os.path.join(out, "app.zip"), package)
    make_release_proof.write(os.path.join(out, "full.jws"), receipt.encode("ascii"))


if __name__ == "__main__":
    main()
