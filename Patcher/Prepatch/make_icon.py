#!/usr/bin/env python3
"""make_icon.py -- writes the pre-patch program's icon (16x16 and 32x32,
32 bits per pixel): a dark blue tile with a light arrow pointing down, the
sign of something about to be put in place.

Usage: make_icon.py OUT.ico
"""
import struct
import sys


def pixel(x, y, n):
    """BGRA of the pixel at (x, y), y counted from the top, in an n x n icon."""
    edge = max(1, n // 16)
    if x < edge or y < edge or x >= n - edge or y >= n - edge:
        return (0x40, 0x20, 0x10, 0xFF)          # frame
    cx = n / 2.0
    u, v = (x + 0.5) / n, (y + 0.5) / n
    shaft = abs(x + 0.5 - cx) < n * 0.09 and 0.18 < v < 0.55
    head = 0.50 <= v < 0.82 and abs(u - 0.5) < (0.82 - v) * 1.1
    if shaft or head:
        return (0xF0, 0xE8, 0xE0, 0xFF)          # arrow
    return (0xA0, 0x50, 0x18, 0xFF)              # tile


def image(n):
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(n - 1, -1, -1):               # bottom-up
        rows.append(b''.join(struct.pack('<BBBB', *pixel(x, y, n)) for x in range(n)))
    mask_row = ((n + 31) // 32) * 4              # 1 bit a pixel, rows padded to 4 bytes
    mask = b'\0' * (mask_row * n)                # all opaque: the alpha decides
    return header + b''.join(rows) + mask


def main():
    sizes = (16, 32)
    images = [image(n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
