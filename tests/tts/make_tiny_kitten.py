"""Writes a tiny voice that sherpa-onnx's kitten engine accepts: a model of a few operators whose
audio is a tone per token (600 samples each at 24 kHz), with the metadata the engine reads,
padded past the program's smallest model size by an unused weight; the token table; one
speaker's style in voices.bin.

    make_tiny_kitten.py FOLDER NAME [FAULT]

FAULT spoils one thing the engine checks: "no-sample-rate" or "no-model-type" (a metadata entry
left out), "espeak-0", "style-3d", "short-voices" (one float missing), "bad-tokens" (a line of
three fields), "dup-tokens" (a symbol twice).
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

folder, name = sys.argv[1], sys.argv[2]
fault = sys.argv[3] if len(sys.argv) > 3 else ""
os.makedirs(folder, exist_ok=True)

STYLE = 8
SAMPLES_PER_TOKEN = 600

x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
style = helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, STYLE])
speed = helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])
out = helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["m"])

t = np.arange(SAMPLES_PER_TOKEN, dtype=np.float32).reshape(1, SAMPLES_PER_TOKEN)
inits = [
    numpy_helper.from_array(t, "t"),
    numpy_helper.from_array(np.array([0.01], dtype=np.float32), "step"),
    numpy_helper.from_array(np.array([0.3], dtype=np.float32), "gain"),
    numpy_helper.from_array(np.array([-1, 1], dtype=np.int64), "col"),
    numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
    # Never read: it brings the file past the smallest model size the program accepts.
    numpy_helper.from_array(np.zeros(260_000, dtype=np.float32), "padding"),
]
nodes = [
    helper.make_node("Cast", ["input_ids"], ["xf"], to=TensorProto.FLOAT),
    helper.make_node("Reshape", ["xf", "col"], ["xc"]),            # [n, 1]
    helper.make_node("Add", ["xc", "step"], ["pitch"]),             # token id + 0.01
    helper.make_node("Mul", ["pitch", "t"], ["phase"]),             # [n, 600]
    helper.make_node("Mul", ["phase", "step"], ["phase2"]),
    helper.make_node("Sin", ["phase2"], ["wave"]),
    helper.make_node("Mul", ["wave", "gain"], ["loud"]),
    helper.make_node("Reshape", ["loud", "flat"], ["waveform"]),
]
graph = helper.make_graph(nodes, "tiny-kitten", [x, style, speed], [out], initializer=inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
meta = {
    "model_type": "kitten-tts",
    "sample_rate": "24000",
    "n_speakers": "1",
    "has_espeak": "0" if fault == "espeak-0" else "1",
    "voice": "en-us",
    "style_dim": f"1,1,{STYLE}" if fault == "style-3d" else f"1,{STYLE}",
    "max_token_len": "256",
}
if fault.startswith("no-"):
    del meta[fault[3:].replace("-", "_")]
for key, value in meta.items():
    entry = model.metadata_props.add()
    entry.key, entry.value = key, value
onnx.checker.check_model(model)
onnx.save(model, os.path.join(folder, name + ".onnx"))

# One token per line: the symbol and its id; a line with only an id is the space.
symbols = list("$;:,.!?¡¿—…\"«»“” ") + [chr(c) for c in range(ord("a"), ord("z") + 1)] + list(
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘ᵻ")
with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
    for i, s in enumerate(dict.fromkeys(symbols)):
        f.write(f"{i}\n" if s == " " else f"{s} {i}\n")
    if fault == "bad-tokens":
        f.write("x 1 2\n")
    if fault == "dup-tokens":
        f.write("a 999\n")
floats = STYLE - 1 if fault == "short-voices" else STYLE
with open(os.path.join(folder, "voices.bin"), "wb") as f:
    f.write(struct.pack(f"<{floats}f", *([0.5] * floats)))
