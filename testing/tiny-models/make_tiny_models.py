#!/usr/bin/env python3
"""Writes the two tiny llama-architecture models the real-server tests run.

    make_tiny_models.py LLAMA_SOURCE_DIR OUT_DIR

LLAMA_SOURCE_DIR is the llama.cpp tree the server was built from: its gguf-py writes the
files and its models/ggml-vocab-llama-spm.gguf gives the vocabulary (the first 512
tokens, byte fallback included, so any text can be tokenised). The weights are random
with a fixed seed; nothing here is a real model.

- embedding.gguf: 1 024-wide, like the embedding model whose profile the library
  stores, so its vectors have the stored dimensions.
- answer.gguf: narrow. Its layers add nothing to the token's own embedding, whose
  values are all positive, and the output rows of the control and byte tokens are all
  negative: it never ends its answer by itself and writes only whole word pieces, until
  the request's token limit.
"""
import sys
from pathlib import Path

import numpy as np

VOCAB_SIZE = 512
FIRST_PIECE = 259  # after <unk>, <s>, </s> and the 256 byte tokens


def load_vocab(gguf, source_dir):
    reader = gguf.GGUFReader(source_dir / "models" / "ggml-vocab-llama-spm.gguf")

    def array(name):
        field = reader.fields[name]
        return [field.parts[i] for i in field.data]

    tokens = [bytes(part).decode("utf-8") for part in array("tokenizer.ggml.tokens")]
    scores = [float(part[0]) for part in array("tokenizer.ggml.scores")]
    types = [int(part[0]) for part in array("tokenizer.ggml.token_type")]
    return tokens[:VOCAB_SIZE], scores[:VOCAB_SIZE], types[:VOCAB_SIZE]


def write_model(gguf, path, vocab, *, width, heads, kv_heads, ff, context, weights):
    tokens, scores, types = vocab
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name(path.stem)
    writer.add_context_length(context)
    writer.add_embedding_length(width)
    writer.add_block_count(1)
    writer.add_feed_forward_length(ff)
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_dimension_count(width // heads)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(VOCAB_SIZE)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    for name, value in weights.items():
        # Norms stay 32-bit; matrices are half precision, which the CPU back end runs.
        writer.add_tensor(name, value.astype(np.float32 if value.ndim == 1 else np.float16))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def layer(rng, width, kv_width, ff, *, silent=False):
    def matrix(rows, cols):
        return rng.normal(0.0, 1.0 / np.sqrt(cols), (rows, cols))

    return {
        "blk.0.attn_norm.weight": np.ones(width),
        "blk.0.attn_q.weight": matrix(width, width),
        "blk.0.attn_k.weight": matrix(kv_width, width),
        "blk.0.attn_v.weight": matrix(kv_width, width),
        "blk.0.attn_output.weight": np.zeros((width, width)) if silent else matrix(width, width),
        "blk.0.ffn_norm.weight": np.ones(width),
        "blk.0.ffn_gate.weight": matrix(ff, width),
        "blk.0.ffn_up.weight": matrix(ff, width),
        "blk.0.ffn_down.weight": np.zeros((width, ff)) if silent else matrix(width, ff),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_tiny_models.py LLAMA_SOURCE_DIR OUT_DIR")
    source_dir, out_dir = Path(sys.argv[1]), Path(sys.argv[2])
    sys.path.insert(0, str(source_dir / "gguf-py"))
    import gguf

    vocab = load_vocab(gguf, source_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240601)

    width, heads, kv_heads, ff = 1024, 8, 2, 256
    embedding = {
        "token_embd.weight": rng.normal(0.0, 1.0, (VOCAB_SIZE, width)),
        "output_norm.weight": np.ones(width),
        **layer(rng, width, width // heads * kv_heads, ff),
    }
    write_model(gguf, out_dir / "embedding.gguf.part", vocab, width=width, heads=heads,
                kv_heads=kv_heads, ff=ff, context=2048, weights=embedding)

    width, heads, kv_heads, ff = 256, 4, 1, 256
    output = rng.normal(0.0, 1.0, (VOCAB_SIZE, width))
    output[:FIRST_PIECE] = -1.0
    answer = {
        "token_embd.weight": rng.uniform(0.1, 1.0, (VOCAB_SIZE, width)),
        "output_norm.weight": np.ones(width),
        "output.weight": output,
        **layer(rng, width, width // heads * kv_heads, ff, silent=True),
    }
    write_model(gguf, out_dir / "answer.gguf.part", vocab, width=width, heads=heads,
                kv_heads=kv_heads, ff=ff, context=8192, weights=answer)

    # Whole files only: a build stopped half-way leaves no model that looks made.
    for name in ("embedding.gguf", "answer.gguf"):
        (out_dir / (name + ".part")).replace(out_dir / name)


if __name__ == "__main__":
    main()
