"""Writes IndexIVFFlat files with FAISS itself, and the answers FAISS gives, for the vector
index tests. Run with Debian's interpreter (python3-faiss): make_test_indexes.py <out dir>."""
import os
import sys

import faiss
import numpy as np


def clustered(rng, count, d, centres):
    picks = rng.integers(0, len(centres), count)
    return (centres[picks] + 0.3 * rng.standard_normal((count, d))).astype(np.float32)


def ivf(d, nlist, metric=faiss.METRIC_L2):
    quantizer = faiss.IndexFlatIP(d) if metric == faiss.METRIC_INNER_PRODUCT else faiss.IndexFlatL2(d)
    index = faiss.IndexIVFFlat(quantizer, d, nlist, metric)
    index.own_fields = True
    quantizer.this.disown()
    return index


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(30)

    # The cross-check index: IVF16, d 768, 2000 vectors, direct map for reading FAISS's answers back.
    d = 768
    centres = rng.standard_normal((24, d)).astype(np.float32)
    data = clustered(rng, 2000, d, centres)
    index = ivf(d, 16)
    index.train(data)
    index.add(data)
    faiss.write_index(index, os.path.join(out, "ivf16_d768.index"))
    queries = clustered(rng, 20, d, centres)
    queries.tofile(os.path.join(out, "ivf16_d768_queries.f32"))
    index.make_direct_map()
    index.nprobe = 4
    _, ids = index.search(queries, 1)
    np.stack([index.reconstruct(int(i)) for i in ids[:, 0]]).astype(np.float32).tofile(
        os.path.join(out, "ivf16_d768_nprobe4.f32"))
    nearest = np.argmin(((queries[:, None, :] - data[None, :, :]) ** 2).sum(axis=2), axis=1)
    data[nearest].tofile(os.path.join(out, "ivf16_d768_brute.f32"))

    small = rng.standard_normal((8, 16)).astype(np.float32)
    data16 = clustered(rng, 400, 16, small)
    index = ivf(16, 8, faiss.METRIC_INNER_PRODUCT)
    index.train(data16)
    index.add(data16)
    faiss.write_index(index, os.path.join(out, "ivf8_ip.index"))

    index = ivf(16, 8)
    index.train(data16)
    index.add(data16)
    index.make_direct_map()
    faiss.write_index(index, os.path.join(out, "ivf8_direct_map.index"))

    data256 = clustered(rng, 400, 256, rng.standard_normal((8, 256)).astype(np.float32))
    index = ivf(256, 8)
    index.train(data256)
    index.add(data256)
    faiss.write_index(index, os.path.join(out, "ivf8_d256.index"))

    # Sparse list layouts: vectors in 2 of 8 lists, and an empty single-list index.
    index = ivf(8, 8)
    index.train(clustered(rng, 400, 8, rng.standard_normal((8, 8)).astype(np.float32) * 3))
    probe = index.quantizer.reconstruct_n(0, 8)
    few = np.concatenate([probe[[2] * 3], probe[[5] * 4]]).astype(np.float32)
    index.add(few)
    faiss.write_index(index, os.path.join(out, "ivf8_sparse.index"))

    index = ivf(8, 1)
    index.train(rng.standard_normal((40, 8)).astype(np.float32))
    faiss.write_index(index, os.path.join(out, "ivf1_empty.index"))

    # Tiny full-layout file with a direct map (a fuzzing seed).
    index = ivf(8, 2)
    tiny = clustered(rng, 80, 8, rng.standard_normal((2, 8)).astype(np.float32) * 3)
    index.train(tiny)
    index.add(tiny[:12])
    index.make_direct_map()
    faiss.write_index(index, os.path.join(out, "ivf2_d8_direct_map.index"))


if __name__ == "__main__":
    main(sys.argv[1])
