#!/usr/bin/env python3
"""brain_oracle.py FILE: writes a brain of 51-32-24-17 to FILE as safetensors and prints, for four
observations, the 51 inputs and the 17 outputs of its forward pass (tanh after the hidden layers),
one case per line. An independent check of the program's reader and evaluation: its own generator,
its own writer (keys in a shuffled order, extra members, a critic to be ignored), double precision."""
import json
import math
import struct
import sys

WIDTHS = [51, 32, 24, 17]


def lcg(seed):
    x = seed
    while True:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        yield ((x >> 40) / float(1 << 24) - 0.5) * 0.5


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def main():
    gen = lcg(12345)
    layers = []
    for k in range(len(WIDTHS) - 1):
        rows, cols = WIDTHS[k + 1], WIDTHS[k]
        w = [[f32(next(gen)) for _ in range(cols)] for _ in range(rows)]
        b = [f32(next(gen)) for _ in range(rows)]
        layers.append((w, b))

    tensors = []
    for k, (w, b) in enumerate(layers):
        tensors.append(('actor.l%d.bias' % k, [len(b)], b))
        tensors.append(('actor.l%d.weight' % k, [len(w), len(w[0])], [v for row in w for v in row]))
    tensors.append(('critic.l0.weight', [1, 51], [0.0] * 51))
    tensors.reverse()

    header = {'__metadata__': {'format': 'pt'}}
    data = b''
    for name, shape, values in tensors:
        header[name] = {'shape': shape, 'dtype': 'F32', 'data_offsets': [len(data), len(data) + 4 * len(values)]}
        data += struct.pack('<%df' % len(values), *values)
    text = json.dumps(header).encode('utf-8')
    with open(sys.argv[1], 'wb') as f:
        f.write(struct.pack('<Q', len(text)) + text + data)

    for case in range(4):
        x = [f32(next(gen) * (1 + case)) for _ in range(51)]
        a = x
        for k, (w, b) in enumerate(layers):
            out = [b[j] + sum(w[j][i] * a[i] for i in range(len(a))) for j in range(len(b))]
            if k + 1 < len(layers):
                out = [math.tanh(v) for v in out]
            a = out
        print(' '.join(repr(v) for v in x) + ' ' + ' '.join(repr(v) for v in a))


main()
