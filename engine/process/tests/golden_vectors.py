#!/usr/bin/env python3
"""Independent reference values for the engine's hashes and derived names (hashlib only)."""
import hashlib
import struct

START, PRIME = 0x14650fb0739d0383, 0x100000001b3


def fnv(data, value=START):
    for byte in data:
        value = ((value ^ byte) * PRIME) & 0xFFFFFFFFFFFFFFFF
    return value


def tagged(tag, cable, first, second):
    material = struct.pack(">Q", len(tag)) + tag + struct.pack(">I", cable)
    material += struct.pack(">Q", len(first)) + first + struct.pack(">Q", len(second)) + second
    return hashlib.sha256(material).hexdigest()


print("manifest checksum of the header line:",
      "%016x" % fnv(b'{"kind":"header","version":5,"monitorBus":0}\n'))
print("legacyInstanceKey(3,0,2,eq):", "legacy-v3-c0-p2-%016x" % fnv(b"3|0|2|eq"))
tag = b"KOVA.plugin-instance.legacy-migration.sha256.v1"
digest = hashlib.sha256(tag + struct.pack(">III", 3, 0, 2) + struct.pack(">Q", 2) + b"eq").hexdigest()
print("migrateLegacyInstanceId(3,0,2,eq):", "legacy-" + digest[:48])
print("instrument name:", "cable3_sha256_%s.bin" % tagged(b"KOVA.instrument-state.filename.sha256.v1", 3,
                                                          b"vst3:uid:ABC", b"C:/Plugins/Synth.vst3"))
print("chain name:", "chain2_sha256_%s.bin" % tagged(b"KOVA.chain-state.filename.sha256.v1", 2, b"fx-1",
                                                     b"vst3:uid:EQ"))
print("legacy instrument name:", "cable3_%016x.bin" % fnv(b"vst3:uid:ABC|C:/Plugins/Synth.vst3"))
print("legacy chain name:", "chain2_inst%016x_%016x.bin" % (fnv(b"fx-1"), fnv(b"vst3:uid:EQ")))
blob_tag = b"KOVA.hosted-state.blob-dedupe.sha256.v1"
print("hashStateBlob(hello):",
      hashlib.sha256(struct.pack(">Q", len(blob_tag)) + blob_tag + struct.pack(">Q", 5) + b"hello").hexdigest())
