"""Writes the small ONNX models the noise-reduction tests run (python3-onnx, Debian).

Every "stream" model has the DeepFilterNet3 stream interface: "input_frame" [480] and the
twelve state tensors in, "enhanced_audio_frame" and the twelve "new_" states out.
  delay           enhanced = the input of three frames earlier, carried through the state
                  tensors (analysis_mem -> synthesis_mem -> the first 480 values of rolling_c0_buf)
  counter         new_enc_hidden = enc_hidden + 1; enhanced = enc_hidden[0] on every sample
  tap             delay, plus an internal "/ScatterND_output_0" [481, 2] holding the input frame
                  twice (then two zeros), which feeds new_rolling_spec_buf_x
  wrong_names     delay with the state inputs renamed
  fail_on_marker  delay, but the run fails on frames whose first sample is 1000 or more
Plain models for the session's own tests:
  scale           y = 2 x, x of shape [N, 480]
  typed           o64 = i64 + 1 (int64 [2]), o16 = h + h (float16 [4])
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STATES = [
    ("erb_norm_state", [32]),
    ("band_unit_norm_state", [1, 96, 1]),
    ("analysis_mem", [480]),
    ("synthesis_mem", [480]),
    ("rolling_erb_buf", [1, 1, 3, 32]),
    ("rolling_feat_spec_buf", [1, 2, 3, 96]),
    ("rolling_c0_buf", [1, 64, 5, 96]),
    ("rolling_spec_buf_x", [5, 481, 2]),
    ("rolling_spec_buf_y", [7, 481, 2]),
    ("enc_hidden", [1, 1, 256]),
    ("erb_dec_hidden", [2, 1, 256]),
    ("df_dec_hidden", [2, 1, 256]),
]
C0 = 1 * 64 * 5 * 96


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kova-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def stream_model(kind):
    prefix = "x_" if kind == "wrong_names" else ""
    inputs = [helper.make_tensor_value_info("input_frame", TensorProto.FLOAT, [480])]
    inputs += [helper.make_tensor_value_info(prefix + n, TensorProto.FLOAT, s) for n, s in STATES]
    outputs = [helper.make_tensor_value_info("enhanced_audio_frame", TensorProto.FLOAT, [480])]
    outputs += [helper.make_tensor_value_info("new_" + n, TensorProto.FLOAT, s) for n, s in STATES]
    nodes, inits = [], [const("c0_flat", [C0]), const("c0_shape", [1, 64, 5, 96]), const("zero", [0]),
                        const("n480", [480]), const("big", [1 << 30])]
    inp = lambda n: prefix + n
    carried = {"analysis_mem", "synthesis_mem", "rolling_c0_buf", "enc_hidden", "rolling_spec_buf_x"}
    for n, _ in STATES:
        if n not in carried:
            nodes.append(helper.make_node("Identity", [inp(n)], ["new_" + n]))
    # Three registers: input -> analysis_mem -> synthesis_mem -> rolling_c0_buf[:480] -> output.
    nodes += [
        helper.make_node("Identity", ["input_frame"], ["new_analysis_mem"]),
        helper.make_node("Identity", [inp("analysis_mem")], ["new_synthesis_mem"]),
        helper.make_node("Reshape", [inp("rolling_c0_buf"), "c0_flat"], ["c0"]),
        helper.make_node("Slice", ["c0", "zero", "n480"], ["oldest"]),
        helper.make_node("Slice", ["c0", "n480", "big"], ["c0_rest"]),
        helper.make_node("Concat", [inp("synthesis_mem"), "c0_rest"], ["c0_next"], axis=0),
        helper.make_node("Reshape", ["c0_next", "c0_shape"], ["new_rolling_c0_buf"]),
    ]
    if kind == "counter":
        inits += [const("one", [1.0], np.float32), const("n1", [1]), const("h_flat", [256])]
        nodes += [
            helper.make_node("Add", [inp("enc_hidden"), "one"], ["new_enc_hidden"]),
            helper.make_node("Reshape", [inp("enc_hidden"), "h_flat"], ["h"]),
            helper.make_node("Slice", ["h", "zero", "n1"], ["h0"]),
            helper.make_node("Mul", ["input_frame", "zero_f"], ["silence"]),
            helper.make_node("Add", ["silence", "h0"], ["enhanced_audio_frame"]),
        ]
        inits.append(const("zero_f", [0.0], np.float32))
    else:
        nodes.append(helper.make_node("Identity", [inp("enc_hidden")], ["new_enc_hidden"]))
        if kind == "fail_on_marker":
            # Reshape to [480 + trunc(x[0] / 1000)]: fails on a marked frame only.
            inits += [const("n1", [1]), const("thousand", [1000.0], np.float32)]
            nodes += [
                helper.make_node("Slice", ["input_frame", "zero", "n1"], ["first"]),
                helper.make_node("Div", ["first", "thousand"], ["scaled"]),
                helper.make_node("Cast", ["scaled"], ["marker"], to=TensorProto.INT64),
                helper.make_node("Add", ["marker", "n480"], ["target_shape"]),
                helper.make_node("Reshape", ["oldest", "target_shape"], ["enhanced_audio_frame"]),
            ]
        else:
            nodes.append(helper.make_node("Identity", ["oldest"], ["enhanced_audio_frame"]))
    if kind == "tap":
        inits += [const("zeros2", [0.0, 0.0], np.float32), const("tap_shape", [1, 481, 2]),
                  const("tap2d", [481, 2]), const("one_i", [1]), const("five", [5])]
        nodes += [
            helper.make_node("Concat", ["input_frame", "input_frame", "zeros2"], ["tap_flat"], axis=0),
            helper.make_node("Reshape", ["tap_flat", "tap2d"], ["/ScatterND_output_0"]),
            helper.make_node("Reshape", ["/ScatterND_output_0", "tap_shape"], ["tap3d"]),
            helper.make_node("Slice", [inp("rolling_spec_buf_x"), "zero", "one_i"], ["spec_keep"]),
            helper.make_node("Slice", [inp("rolling_spec_buf_x"), "one_i", "five"], ["spec_old"]),
            helper.make_node("Concat", ["tap3d", "spec_old"], ["new_rolling_spec_buf_x"], axis=0),
        ]
    else:
        nodes.append(helper.make_node("Identity", [inp("rolling_spec_buf_x")], ["new_rolling_spec_buf_x"]))
    return helper.make_graph(nodes, kind, inputs, outputs, initializer=inits)


def scale_model():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 480])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 480])
    two = numpy_helper.from_array(np.array([2.0], np.float32), "two")
    return helper.make_graph([helper.make_node("Mul", ["x", "two"], ["y"])], "scale", [x], [y], initializer=[two])


def typed_model():
    ins = [helper.make_tensor_value_info("i64", TensorProto.INT64, [2]),
           helper.make_tensor_value_info("h", TensorProto.FLOAT16, [4])]
    outs = [helper.make_tensor_value_info("o64", TensorProto.INT64, [2]),
            helper.make_tensor_value_info("o16", TensorProto.FLOAT16, [4])]
    nodes = [helper.make_node("Add", ["i64", "one"], ["o64"]), helper.make_node("Add", ["h", "h"], ["o16"])]
    return helper.make_graph(nodes, "typed", ins, outs, initializer=[const("one", [1])])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for kind in ["delay", "counter", "tap", "wrong_names", "fail_on_marker"]:
        save(stream_model(kind), os.path.join(out, kind + ".onnx"))
    save(scale_model(), os.path.join(out, "scale.onnx"))
    save(typed_model(), os.path.join(out, "typed.onnx"))


if __name__ == "__main__":
    main()
