#!/usr/bin/env python3
"""make_media.py -- the sample patch's generated files: a binary table and
a 16-bit PCM mono wave, written into the directory given."""
import math
import os
import struct
import sys


def tables(size=96 * 1024):
    out = bytearray(size)
    x = 2001
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF if i % 4 else (i >> 4) & 0xFF
    return bytes(out)


def wave(seconds=1.0, rate=22050):
    samples = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        value = 8000 * math.sin(2 * math.pi * 220 * t) + 3000 * math.sin(2 * math.pi * 331 * t)
        samples += struct.pack("<h", int(value * (1 - t / seconds)))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(samples))
    return header + bytes(samples)


out = sys.argv[1]
os.makedirs(os.path.join(out, "data"), exist_ok=True)
os.makedirs(os.path.join(out, "sound"), exist_ok=True)
with open(os.path.join(out, "data", "tables.bin"), "wb") as f:
    f.write(tables())
with open(os.path.join(out, "sound", "bridge.wav"), "wb") as f:
    f.write(wave())
