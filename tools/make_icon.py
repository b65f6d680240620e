#!/usr/bin/env python3
"""Draws brumak's window icon: a wheel with speed streaks on a rounded tile, 256 x 256 RGBA.

Usage: make_icon.py OUT.png. The picture is computed here, pixel by pixel, with 4 x 4
supersampling at the edges; the PNG is written with the standard library only (8-bit RGBA,
not interlaced, one image-data chunk).
"""
import math
import struct
import sys
import zlib

SIZE = 256
TILE = (38, 44, 92)      # deep blue tile
TILE_EDGE = (90, 110, 200)
TYRE = (28, 28, 32)
RIM = (235, 140, 40)     # orange
HUB = (250, 220, 120)
STREAK = (250, 250, 255)


def rounded_square(x, y, inset, radius):
    lo, hi = inset, SIZE - inset
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and lo <= x <= hi and lo <= y <= hi


def colour_at(x, y):
    """The colour (r, g, b, a) of the point (x, y), without antialiasing."""
    if not rounded_square(x, y, 8, 44):
        return (0, 0, 0, 0)
    colour = TILE_EDGE if not rounded_square(x, y, 16, 36) else TILE
    # Three speed streaks to the left of the wheel.
    for row, length in ((96, 70), (128, 96), (160, 70)):
        if abs(y - row) <= 6 and 150 - length <= x <= 150:
            colour = STREAK
    wx, wy = 160.0, 128.0
    r = math.hypot(x - wx, y - wy)
    if r <= 74:
        colour = TYRE
        if r <= 50:
            colour = RIM
            angle = math.atan2(y - wy, x - wx)
            # Five spokes leave the rim's colour; between them the wheel is open and dark.
            spoke = abs(((angle * 5 / (2 * math.pi)) % 1.0) - 0.5)
            if r > 18 and spoke < 0.32:
                colour = (60, 40, 30)
            if r <= 16:
                colour = HUB
    return colour + (255,)


def pixel(px, py):
    samples = [colour_at(px + (i + 0.5) / 4, py + (j + 0.5) / 4) for i in range(4) for j in range(4)]
    alpha = sum(s[3] for s in samples)
    if alpha == 0:
        return (0, 0, 0, 0)
    rgb = tuple(round(sum(s[k] * s[3] for s in samples) / alpha) for k in range(3))
    return rgb + (round(alpha / len(samples)),)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # no filter
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
