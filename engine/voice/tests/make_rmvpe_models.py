"""Stand-ins for the RMVPE pitch model and the mel filter bank computed independently with
numpy, for the RMVPE decoder tests (Debian's python3-onnx): make_rmvpe_models.py <out dir>.
  rmvpe_peak.onnx  "input" [1,128,T] -> "output" [1,360,T]: the same salience column in every
                   frame, peak 0.5 at bin 100 with 0.2 and 0.3 beside it, 0.001 elsewhere
  rmvpe_fail.onnx  the same with 361 bins: more than the decoder's buffer holds, so the run fails
  mel_bank.f32     128 x 513 float32, band-major
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def column_model(path, bins):
    column = np.full((1, bins, 1), 0.001, dtype=np.float32)
    column[0, 99, 0], column[0, 100, 0], column[0, 101, 0] = 0.2, 0.5, 0.3
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "column"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "rmvpe_stand_in",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 128, "T"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, bins, "T"])],
        [numpy_helper.from_array(np.zeros((1,), dtype=np.float32), "zero"), numpy_helper.from_array(column, "column")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kova-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def mel_bank():
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    edges_mel = np.linspace(mel(30.0), mel(8000.0), 130)
    edges = 700.0 * (10.0 ** (edges_mel / 2595.0) - 1.0) * 1024.0 / 16000.0
    bins = np.arange(513, dtype=np.float64)
    bank = np.zeros((128, 513))
    for b in range(128):
        lower, centre, upper = edges[b], edges[b + 1], edges[b + 2]
        rising = (bins > lower) & (bins < centre)
        falling = (bins >= centre) & (bins < upper)
        bank[b, rising] = (bins[rising] - lower) / (centre - lower)
        bank[b, falling] = (upper - bins[falling]) / (upper - centre)
    return bank.astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    column_model(os.path.join(out, "rmvpe_peak.onnx"), 360)
    column_model(os.path.join(out, "rmvpe_fail.onnx"), 361)
    mel_bank().tofile(os.path.join(out, "mel_bank.f32"))


if __name__ == "__main__":
    main(sys.argv[1])
