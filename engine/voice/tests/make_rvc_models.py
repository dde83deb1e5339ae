"""Stand-ins for the RVC models (Debian's python3-onnx): make_rvc_models.py <out dir>.
  contentvec_envelope.onnx  "source" [1,1,L] -> "embed" [1,L/320,768]: column 0 holds the mean |x|
                            of each 20 ms frame, every other column 0
  generator_envelope.onnx   feats/p_len/pitch/pitchf/sid/rnd -> "audio" fp16 [1,1,F*400]: each
                            frame's feats[...,0] repeated 400 times
  generator_overflow.onnx   the same with 401 samples a frame: more than the buffer, every run fails
  generator_echo.onnx       "audio" = pitchf (F), pitch (F), p_len, sid, rnd (192*F) as fp16
  generator_echo_dialect.onnx   the same with phone/phone_lengths/pitch/pitchf/ds/rnd
  generator_echo_shuffled.onnx  the echo model with its inputs declared in another order
  generator_no_sid.onnx     the echo model without "sid" (and so without the speaker in its output)
  generator_load.onnx       the envelope model plus a fixed amount of work that changes nothing: a
                            chain of LOAD_STEPS 768x768 products over the features, times zero
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FP16 = TensorProto.FLOAT16


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kova-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def contentvec(path):
    picker = np.zeros((1, 768), dtype=np.float32)
    picker[0, 0] = 1.0
    nodes = [
        helper.make_node("Reshape", ["source", "frames"], ["framed"]),
        helper.make_node("Abs", ["framed"], ["magnitude"]),
        helper.make_node("ReduceMean", ["magnitude"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("MatMul", ["mean", "picker"], ["embed"]),
    ]
    graph = helper.make_graph(
        nodes, "contentvec_envelope",
        [helper.make_tensor_value_info("source", TensorProto.FLOAT, [1, 1, "L"])],
        [helper.make_tensor_value_info("embed", TensorProto.FLOAT, [1, "C", 768])],
        [numpy_helper.from_array(np.array([1, -1, 320], dtype=np.int64), "frames"),
         numpy_helper.from_array(picker, "picker")])
    save(graph, path)


def generator_inputs(names):
    kinds = {
        "feats": (FP16, [1, "F", 768]), "phone": (FP16, [1, "F", 768]),
        "p_len": (TensorProto.INT64, [1]), "phone_lengths": (TensorProto.INT64, [1]),
        "pitch": (TensorProto.INT64, [1, "F"]), "pitchf": (TensorProto.FLOAT, [1, "F"]),
        "sid": (TensorProto.INT64, [1]), "ds": (TensorProto.INT64, [1]), "rnd": (FP16, [1, 192, "F"]),
    }
    return [helper.make_tensor_value_info(n, kinds[n][0], kinds[n][1]) for n in names]


def envelope(path, per_frame):
    names = ["feats", "p_len", "pitch", "pitchf", "sid", "rnd"]
    nodes = [
        helper.make_node("Gather", ["feats", "zero"], ["first"], axis=2),        # [1,F]
        helper.make_node("Unsqueeze", ["first", "last_axis"], ["column"]),       # [1,F,1]
        helper.make_node("Expand", ["column", "repeat"], ["spread"]),            # [1,F,per_frame]
        helper.make_node("Reshape", ["spread", "flat"], ["audio"]),
    ]
    graph = helper.make_graph(
        nodes, "generator_envelope", generator_inputs(names),
        [helper.make_tensor_value_info("audio", FP16, [1, 1, "S"])],
        [numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"),
         numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
         numpy_helper.from_array(np.array([1, 1, per_frame], dtype=np.int64), "repeat"),
         numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "flat")])
    save(graph, path)


def echo(path, names, declared=None):
    role = {"p_len": "length", "phone_lengths": "length", "sid": "speaker", "ds": "speaker"}
    by_role = {role.get(n, n): n for n in names}
    flat = numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "flat")
    nodes, parts = [], []
    for key in ["pitchf", "pitch", "length", "speaker", "rnd"]:
        if key not in by_role:
            continue
        source = by_role[key]
        cast = source + "_h"
        nodes.append(helper.make_node("Cast", [source], [cast], to=FP16) if key != "rnd"
                     else helper.make_node("Identity", [source], [cast]))
        nodes.append(helper.make_node("Reshape", [cast, "flat"], [cast + "_flat"]))
        parts.append(cast + "_flat")
    nodes.append(helper.make_node("Concat", parts, ["audio"], axis=2))
    inputs = generator_inputs(declared or names)
    graph = helper.make_graph(nodes, "generator_echo", inputs,
                              [helper.make_tensor_value_info("audio", FP16, [1, 1, "S"])], [flat])
    save(graph, path)


# About 120 ms a chunk (60 % of its time) on the development machine; the load benchmark reports the
# time it measured.
LOAD_STEPS = 80


def load(path, steps):
    names = ["feats", "p_len", "pitch", "pitchf", "sid", "rnd"]
    rng = np.random.default_rng(7)
    weights = (rng.standard_normal((768, 768)) / np.sqrt(768)).astype(np.float32)
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond"], ["cond_out"]),
         helper.make_node("MatMul", ["x", "weights"], ["product"]),
         helper.make_node("Tanh", ["product"], ["x_out"])],
        "load_step",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "F", 768])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x_out", TensorProto.FLOAT, [1, "F", 768])])
    nodes = [
        helper.make_node("Gather", ["feats", "zero"], ["first"], axis=2),
        helper.make_node("Unsqueeze", ["first", "last_axis"], ["column"]),
        helper.make_node("Expand", ["column", "repeat"], ["spread"]),
        helper.make_node("Reshape", ["spread", "flat"], ["envelope"]),
        helper.make_node("Cast", ["feats"], ["features"], to=TensorProto.FLOAT),
        helper.make_node("Loop", ["steps", "true"], ["worked"], body=body),
        helper.make_node("ReduceSum", ["worked"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "nothing"], ["zeroed"]),
        helper.make_node("Cast", ["zeroed"], ["zeroed_h"], to=FP16),
        helper.make_node("Add", ["envelope", "zeroed_h"], ["audio"]),
    ]
    # The loop body reads "features" as its first carried value.
    nodes[5].input.append("features")
    graph = helper.make_graph(
        nodes, "generator_load", generator_inputs(names),
        [helper.make_tensor_value_info("audio", FP16, [1, 1, "S"])],
        [numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"),
         numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
         numpy_helper.from_array(np.array([1, 1, 400], dtype=np.int64), "repeat"),
         numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "flat"),
         numpy_helper.from_array(np.array(steps, dtype=np.int64), "steps"),
         numpy_helper.from_array(np.array(True), "true"),
         numpy_helper.from_array(np.array(0.0, dtype=np.float32), "nothing"),
         numpy_helper.from_array(weights, "weights")])
    save(graph, path)


def main(out):
    os.makedirs(out, exist_ok=True)
    contentvec(os.path.join(out, "contentvec_envelope.onnx"))
    envelope(os.path.join(out, "generator_envelope.onnx"), 400)
    envelope(os.path.join(out, "generator_overflow.onnx"), 401)
    standard = ["feats", "p_len", "pitch", "pitchf", "sid", "rnd"]
    echo(os.path.join(out, "generator_echo.onnx"), standard)
    echo(os.path.join(out, "generator_echo_dialect.onnx"), ["phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"])
    echo(os.path.join(out, "generator_echo_shuffled.onnx"), standard,
         declared=["rnd", "pitchf", "sid", "feats", "pitch", "p_len"])
    echo(os.path.join(out, "generator_no_sid.onnx"), ["feats", "p_len", "pitch", "pitchf", "rnd"])
    load(os.path.join(out, "generator_load.onnx"), LOAD_STEPS)


if __name__ == "__main__":
    main(sys.argv[1])
