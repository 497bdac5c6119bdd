#!/usr/bin/python3
"""Writes two tiny GGUF models with random weights for tests against the real engine:

  tiny-chat.gguf   llama architecture, a chat template, vocabulary from the source's
                   ggml-vocab-llama-spm.gguf (32,000 tokens), a few megabytes
  tiny-embed.gguf  BERT architecture with mean pooling and 768-long vectors (the length the
                   semantic index is built for), vocabulary cut from ggml-vocab-bert-bge.gguf

They answer gibberish, which is all a test needs. The chat model never ends a reply on its own
(the end-of-text token's logit is held far below every other), so a reply runs to its token
limit and a long stream can be measured.

Usage: write_tiny_models.py LLAMA_SOURCE OUT_DIR
Needs Debian's python3-numpy; gguf-py comes from LLAMA_SOURCE.
"""

import os
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    source, out_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.join(source, "gguf-py"))
    try:
        import numpy as np  # noqa: F401
    except ImportError:
        print("python3-numpy is missing (run scripts/setup)", file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    vocab_dir = os.path.join(source, "models")
    write_chat(os.path.join(vocab_dir, "ggml-vocab-llama-spm.gguf"), os.path.join(out_dir, "tiny-chat.gguf"))
    write_embed(os.path.join(vocab_dir, "ggml-vocab-bert-bge.gguf"), os.path.join(out_dir, "tiny-embed.gguf"))
    return 0


def copy_tokenizer(reader, writer, keep=None):
    """Copies every tokenizer key of a vocabulary file; `keep` cuts the per-token arrays."""
    import gguf

    for name, field in reader.fields.items():
        if not name.startswith("tokenizer.") or name == gguf.Keys.Tokenizer.CHAT_TEMPLATE:
            continue
        vtype = field.types[0]
        if vtype == gguf.GGUFValueType.ARRAY:
            values = field.contents()
            if keep is not None and name in ("tokenizer.ggml.tokens", "tokenizer.ggml.token_type", "tokenizer.ggml.scores"):
                values = values[:keep]
            if name == "tokenizer.ggml.merges" and keep is not None:
                continue
            writer.add_key_value(name, values, vtype, field.types[1])
        else:
            writer.add_key_value(name, field.contents(), vtype)


def tokens_of(reader):
    return reader.fields["tokenizer.ggml.tokens"].contents()


def write_atomically(writer_factory, path):
    tmp = f"{path}.{os.getpid()}.tmp"
    writer = writer_factory(tmp)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, path)


CHAT_TEMPLATE = (
    "{% for m in messages %}<|{{ m['role'] }}|>\n{{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>\n{% endif %}"
)


def write_chat(vocab_path, out_path):
    import numpy as np
    import gguf

    rng = np.random.default_rng(7)
    reader = gguf.GGUFReader(vocab_path)
    n_vocab = len(tokens_of(reader))
    eos = int(reader.fields["tokenizer.ggml.eos_token_id"].contents())
    # Head size 32: the engine's q8_0 key cache needs a multiple of 32.
    n_embd, n_head, n_layer, n_ff, n_ctx = 64, 2, 2, 128, 32768

    def factory(path):
        w = gguf.GGUFWriter(path, "llama")
        w.add_name("vellumly-tiny-chat")
        w.add_context_length(n_ctx)
        w.add_embedding_length(n_embd)
        w.add_block_count(n_layer)
        w.add_feed_forward_length(n_ff)
        w.add_head_count(n_head)
        w.add_head_count_kv(n_head)
        w.add_rope_dimension_count(n_embd // n_head)
        w.add_layer_norm_rms_eps(1e-5)
        w.add_vocab_size(n_vocab)
        w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
        copy_tokenizer(reader, w)
        w.add_chat_template(CHAT_TEMPLATE)

        def small(*shape):
            return (rng.standard_normal(shape) * 0.02).astype(np.float16)

        # Dimension 0 of the residual stream is a constant the layers never write to, so the
        # final norm always leaves it positive; the output row of the end-of-text token is
        # strongly negative there, every other row positive.
        embd = small(n_vocab, n_embd)
        embd[:, 0] = 1.0
        w.add_tensor("token_embd.weight", embd)
        w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
        out = small(n_vocab, n_embd)
        out[:, 0] = rng.uniform(0.5, 1.5, n_vocab).astype(np.float16)
        out[eos, 0] = -60.0
        w.add_tensor("output.weight", out)
        for i in range(n_layer):
            p = f"blk.{i}."
            w.add_tensor(p + "attn_norm.weight", np.ones(n_embd, dtype=np.float32))
            w.add_tensor(p + "ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
            for name in ("attn_q", "attn_k", "attn_v"):
                w.add_tensor(p + name + ".weight", small(n_embd, n_embd))
            o = small(n_embd, n_embd)
            o[0, :] = 0
            w.add_tensor(p + "attn_output.weight", o)
            w.add_tensor(p + "ffn_gate.weight", small(n_ff, n_embd))
            w.add_tensor(p + "ffn_up.weight", small(n_ff, n_embd))
            down = small(n_embd, n_ff)
            down[0, :] = 0
            w.add_tensor(p + "ffn_down.weight", down)
        return w

    write_atomically(factory, out_path)


# The embedding model keeps the first tokens of the BERT vocabulary: the special tokens and the
# single characters, enough to cut any text into tokens (the rest become [UNK]).
EMBED_VOCAB = 2048
EMBED_DIM = 768


def write_embed(vocab_path, out_path):
    import numpy as np
    import gguf

    rng = np.random.default_rng(11)
    reader = gguf.GGUFReader(vocab_path)
    n_vocab = min(EMBED_VOCAB, len(tokens_of(reader)))
    n_embd, n_head, n_layer, n_ff, n_ctx = EMBED_DIM, 12, 1, 768, 2048
    types = reader.fields.get("tokenizer.ggml.token_type_count")
    n_types = int(types.contents()) if types is not None else 2

    def factory(path):
        w = gguf.GGUFWriter(path, "bert")
        w.add_name("vellumly-tiny-embed")
        w.add_context_length(n_ctx)
        w.add_embedding_length(n_embd)
        w.add_block_count(n_layer)
        w.add_feed_forward_length(n_ff)
        w.add_head_count(n_head)
        w.add_layer_norm_eps(1e-12)
        w.add_causal_attention(False)
        w.add_pooling_type(gguf.PoolingType.MEAN)
        w.add_vocab_size(n_vocab)
        w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
        copy_tokenizer(reader, w, keep=n_vocab)
        if "tokenizer.ggml.token_type_count" not in reader.fields:
            w.add_token_type_count(n_types)

        def small(*shape):
            return (rng.standard_normal(shape) * 0.05).astype(np.float16)

        def ones():
            return np.ones(n_embd, dtype=np.float32)

        def zeros(n=n_embd):
            return np.zeros(n, dtype=np.float32)

        w.add_tensor("token_embd.weight", small(n_vocab, n_embd))
        w.add_tensor("token_types.weight", small(n_types, n_embd).astype(np.float32))
        w.add_tensor("position_embd.weight", small(n_ctx, n_embd))
        w.add_tensor("token_embd_norm.weight", ones())
        w.add_tensor("token_embd_norm.bias", zeros())
        for i in range(n_layer):
            p = f"blk.{i}."
            for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
                w.add_tensor(p + name + ".weight", small(n_embd, n_embd))
                w.add_tensor(p + name + ".bias", zeros())
            w.add_tensor(p + "attn_output_norm.weight", ones())
            w.add_tensor(p + "attn_output_norm.bias", zeros())
            w.add_tensor(p + "ffn_up.weight", small(n_ff, n_embd))
            w.add_tensor(p + "ffn_up.bias", zeros(n_ff))
            w.add_tensor(p + "ffn_down.weight", small(n_embd, n_ff))
            w.add_tensor(p + "ffn_down.bias", zeros())
            w.add_tensor(p + "layer_output_norm.weight", ones())
            w.add_tensor(p + "layer_output_norm.bias", zeros())
        return w

    write_atomically(factory, out_path)


if __name__ == "__main__":
    sys.exit(main())
