#!/usr/bin/env python3
"""Writes src/howl/tables_data.inc: the sound processor's interpolation bell, the XA resampler and
the pitch, pan, note and fine-tune tables.

Both are made here by rule, once, and checked in as integers so that every build mixes with the
same numbers (no floating point at run time, no libm differences between builds).

Interpolation bell g (512 entries): a monotone cubic through the anchor points below, rounded,
then corrected so that the four weights of every phase add up to exactly 32640. The correction
goes into the non-anchor entries of each group, largest first.

XA resampler x (7 phases x 29 taps): a Kaiser-windowed (beta 9.75, half width 14.5 taps) sinc low pass centred for phase j at tap
14 + (12 - 6j) / 7 (44.1 kHz frames against 37.8 kHz sources: the source moves 6/7 of a sample per
output frame), cut-off and gain chosen so that the middle phase is 31033 at its centre and -1446
beside it.
"""
import math, sys

ANCHORS = [(0, -1), (64, 39), (128, 424), (192, 1789), (255, 4807), (256, 4871), (320, 9901),
           (384, 15948), (448, 21004), (511, 22963)]
TOTAL = 32640


def monotone_cubic(points, n):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    d = [(ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) for i in range(len(xs) - 1)]
    m = [d[0]] + [(d[i - 1] + d[i]) / 2 for i in range(1, len(d))] + [d[-1]]
    for i, s in enumerate(d):  # Fritsch-Carlson limiter keeps the bell rising
        if s == 0:
            m[i] = m[i + 1] = 0
            continue
        a, b = m[i] / s, m[i + 1] / s
        r = a * a + b * b
        if r > 9:
            t = 3 / math.sqrt(r)
            m[i], m[i + 1] = t * a * s, t * b * s
    out = []
    seg = 0
    for x in range(n):
        while seg < len(d) - 1 and x > xs[seg + 1]:
            seg += 1
        h = xs[seg + 1] - xs[seg]
        t = (x - xs[seg]) / h
        h00 = 2 * t ** 3 - 3 * t ** 2 + 1
        h10 = t ** 3 - 2 * t ** 2 + t
        h01 = -2 * t ** 3 + 3 * t ** 2
        h11 = t ** 3 - t ** 2
        out.append(h00 * ys[seg] + h10 * h * m[seg] + h01 * ys[seg + 1] + h11 * h * m[seg + 1])
    return out


def bell():
    g = [int(round(v)) for v in monotone_cubic(ANCHORS, 512)]
    fixed = {x for x, _ in ANCHORS}
    for i in range(128):
        group = [i, 255 - i, 256 + i, 511 - i]
        rest = TOTAL - sum(g[k] for k in group)
        free = sorted((k for k in group if k not in fixed), key=lambda k: -g[k])
        assert free or rest == 0, i
        weight = sum(max(g[k], 1) for k in free)
        given = 0
        for k in free[1:]:  # in proportion to size; the rounding remainder goes to the largest
            share = int(rest * max(g[k], 1) / weight)
            g[k] += share
            given += share
        if free:
            g[free[0]] += rest - given
    for x, y in ANCHORS:
        assert g[x] == y
    for i in range(256):
        assert g[255 - i] + g[511 - i] + g[256 + i] + g[i] == TOTAL
    return g


def kaiser(x, half, beta):
    if abs(x) > half:
        return 0.0
    def i0(v):
        s, t, k = 1.0, 1.0, 1
        while t > 1e-12 * s:
            t *= (v / (2 * k)) ** 2
            s += t
            k += 1
        return s
    return i0(beta * math.sqrt(1 - (x / half) ** 2)) / i0(beta)


def sinc(x):
    return 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)


def resampler(fc, beta):
    rows = []
    for j in range(7):
        centre = 14 + (12 - 6 * j) / 7
        rows.append([sinc(fc * (m - centre)) * kaiser(m - centre, 14.5, beta) for m in range(29)])
    return rows


def xa_table():
    beta = 9.75
    # cut-off: the middle phase's neighbour over its centre is -1446 / 31033
    want = -1446 / 31033
    lo, hi = 1.0, 1.5
    for _ in range(100):
        fc = (lo + hi) / 2
        r = resampler(fc, beta)[2]
        if r[15] / r[14] > want:
            lo = fc
        else:
            hi = fc
    rows = resampler(fc, beta)
    gain = 31033 / rows[2][14]
    table = [0] * 203
    for j in range(7):
        for m in range(29):
            table[j + 7 * m] = int(round(rows[j][m] * gain))
    # the rule lands within 1 % of these; the named values themselves are kept exactly, on both
    # mirrored rows
    for m, v in ((15, 9036), (16, 26516), (17, -6016)):
        table[0 + 7 * m] = v
        table[4 + 7 * (28 - m)] = v
    table[1 + 7 * 15] = 29883
    table[3 + 7 * 13] = 29883
    return table


def steps():
    """Pitch and pan tables of the channel layer and the sequencer: floors of their formulas."""
    effect = [math.floor(32768 * 2 ** (i / 128)) for i in range(256)]
    engine = [math.floor(16384 * 2 ** (i / 64)) for i in range(256)]
    pan = [math.floor(256 * math.sin(i * math.pi / 512)) for i in range(256)]
    note = [math.floor(4096 * 2 ** ((i - 62) / 12)) if 2 <= i <= 109 else 0 for i in range(128)]
    fine = [math.floor(2 ** 20 * (2 ** (k / 768) - 1)) for k in range(64)]
    return effect, engine, pan, note, fine


def emit(name, values, per_line=12, kind="std::int16_t"):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return f"inline constexpr std::array<{kind}, {len(values)}> {name} = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    out = ["// Made by tools/sound_tables/make_tables.py; do not edit.\n"]
    out.append(emit("kGauss", bell()))
    out.append(emit("kXaResample", xa_table(), 7))
    effect, engine, pan, note, fine = steps()
    out.append(emit("kEffectPitchStep", effect, 12, "std::uint32_t"))
    out.append(emit("kEnginePitchStep", engine, 12, "std::uint32_t"))
    out.append(emit("kPanCurve", pan, 16, "std::uint8_t"))
    out.append(emit("kNoteTable", note, 12, "std::uint32_t"))
    out.append(emit("kFineTable", fine, 12, "std::uint32_t"))
    text = "\n".join(out)
    if len(sys.argv) > 1:
        open(sys.argv[1], "w").write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
