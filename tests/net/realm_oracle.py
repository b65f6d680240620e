#!/usr/bin/env python3
# An independent writer of the lobby directory messages, from their byte layout. Reads one JSON
# message a line on stdin and prints its bytes in hex, one line each.
import json, sys

PER = [1, 2, 3, 4, 5, 8]
BASE = [256, 16, 6, 4, 3, 2]

def size_class(m):
    if m < 2: return 5
    if m == 2: return 4
    if m == 3: return 3
    if m <= 5: return 2
    if m <= 15: return 1
    return 0

def pack(vals, cls):
    if cls == 0: return bytes(vals)
    out = bytearray()
    for i in range(0, len(vals), PER[cls]):
        b, scale = 0, 1
        for v in vals[i:i + PER[cls]]:
            b += v * scale; scale *= BASE[cls]
        out.append(b)
    return bytes(out)

def byte_col(vals):
    k = len(vals)
    if k <= 2: return bytes(vals)
    lo, hi = min(vals), max(vals)
    a, f = size_class(hi), size_class(hi - lo)
    if k > 5 and a < f:
        return bytes([2 * f - 1, lo]) + pack([v - lo for v in vals], f)
    return bytes([2 * a]) + pack(vals, a)

def bool_col(vals):
    out = bytearray((len(vals) + 7) // 8)
    for i, v in enumerate(vals):
        if v: out[i // 8] |= 1 << (i % 8)
    return bytes(out)

def width_class(m):
    return 4 if m < 256 else 3 if m < 65536 else 2 if m < 2**32 else 1

WIDTH = {4: 1, 3: 2, 2: 4, 1: 8}

def int_col(vals):
    if not vals: return b''
    lo, hi = min(vals), max(vals)
    if hi - lo >= 2**32:
        return b'\x00' + b''.join(v.to_bytes(8, 'little') for v in vals)
    c, e = width_class(hi), width_class(hi - lo)
    def body(vs, cls):
        if WIDTH[cls] == 1: return byte_col(vs)
        return b''.join(v.to_bytes(WIDTH[cls], 'little') for v in vs)
    if len(vals) >= 6 and c < e:
        return bytes([2 * e - 3]) + lo.to_bytes(8, 'little') + body([v - lo for v in vals], e)
    return bytes([2 * c - 2]) + body(vals, c)

def len_col(lens):
    return byte_col([min(l, 255) for l in lens]) + int_col([l for l in lens if l >= 255])

def texts(ts):
    bs = [t.encode('utf-8') for t in ts]
    return len_col([len(b) for b in bs]) + b''.join(bs)

def infos(ls):
    return (texts([l['name'] for l in ls]) + byte_col([l['players'] for l in ls]) +
            byte_col([l['max_players'] for l in ls]) + bool_col([l['racing'] for l in ls]) +
            texts([l['track'] for l in ls]) + texts([l['version'] for l in ls]))

def encode(m):
    if m['type'] == 'request':
        out = bytes([m['kind']])
        if m['kind'] == 0: out += infos([m['info']])
        if m['kind'] == 2: out += byte_col(bytes.fromhex(m['host']))
        return out
    out = bytes([m['kind']])
    if m['kind'] == 1: out += bytes([m['refusal']])
    if m['kind'] == 2:
        ls = m['lobbies']
        out += len_col([len(ls)]) + byte_col(b''.join(bytes.fromhex(l['host']) for l in ls)) + infos(ls)
    return out

for line in sys.stdin:
    print(encode(json.loads(line)).hex())
