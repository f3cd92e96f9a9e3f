#!/usr/bin/env python3
"""weights_gen.py -- how the Huffman weight tables 1-5, 7 and 8 were made.

Run once; its output was pasted into huffman_weights.cpp, and those values,
not this script, are the format from then on (a changed weight makes every
stream of that type undecodable).  Table 0 (fully adaptive start) and
table 6 are fixed by the format and are not generated here.

  1  any bytes, gentle: byte frequencies of text and programs together,
     square-rooted to flatten them, scaled to 1..84.
  2  text: byte frequencies of the license texts that every Debian system
     has (/usr/share/common-licenses), over tab, LF, CR and 32..126 only,
     scaled to 1..255.
  3  programs: byte frequencies of a few ELF binaries, scaled to 1..255.
  4  4-bit values: 255 * 0.82^b for b = 0..15.
  5  6-bit values: 255 * 0.945^b for b = 0..63.
  7, 8  ADPCM codes at shift 5 and 6: the code bytes that our ADPCM
     encoder writes for generated waves (tones under an envelope, a chirp,
     noise), counted and scaled to 1..255 over the codes the shift can
     write (0..2^(s-1)-1, 64.., 0x80, 0x81).
Scaling: w = max(1, round(count * top / max count)).
"""
import glob, math, os, random, sys

def scale(counts, allowed, top):
    m = max(counts[b] for b in allowed)
    w = [0] * 256
    for b in allowed:
        w[b] = max(1, round(counts[b] * top / m))
    return w

def byte_counts(paths):
    c = [0] * 256
    for p in paths:
        with open(p, 'rb') as f:
            for b in f.read():
                c[b] += 1
    return c

LICENSES = sorted(p for p in glob.glob('/usr/share/common-licenses/*') if not os.path.islink(p))
BINARIES = ['/bin/ls', '/bin/cp', '/bin/tar', '/bin/bash']

# ---- ADPCM encoder, as vellum/comp/adpcm.cpp does it -------------------
STEP = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
        50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
        253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
        1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
        3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
        11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767]
ADJUST = [-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
          -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8]

def adpcm_codes(samples, shift, counts):
    index, prev = 44, samples[0]
    budget = max(0, len(samples) - 4)
    for x in samples[1:]:
        diff = abs(x - prev); sign = 0x40 if x < prev else 0
        step = STEP[index]
        if diff < (step >> shift):
            counts[0x80] += 1; index = max(0, index - 1); continue
        while diff > 2 * step and index < 88 and budget > 0:
            index = min(88, index + 8); step = STEP[index]; counts[0x81] += 1; budget -= 1
        code, total, bit, s = 0, 0, 1, step
        while True:
            if total + s <= diff:
                code |= bit; total += s
            if bit == 1 << (shift - 2):
                break
            s >>= 1; bit <<= 1
        d = total + (step >> (shift - 1))
        prev = max(-32768, min(32767, prev - d if sign else prev + d))
        counts[code | sign] += 1
        index = max(0, min(88, index + ADJUST[code & 31]))

def waves():
    rnd = random.Random(20261218)
    rate = 22050
    for n in range(12):
        f = rnd.uniform(80, 2000); a = rnd.uniform(2000, 20000)
        yield [int(a * math.sin(2 * math.pi * f * t / rate) * math.exp(-3 * t / rate)
                   + rnd.gauss(0, a / 50)) for t in range(rate)]
    yield [int(12000 * math.sin(2 * math.pi * (100 + 4000 * t / rate) * t / rate)) for t in range(rate)]
    yield [int(rnd.gauss(0, 3000)) for _ in range(rate // 2)]

def table(n):
    if n == 1:
        c = byte_counts(LICENSES + BINARIES)
        return scale([math.sqrt(x) for x in c], range(256), 84)
    if n == 2:
        return scale(byte_counts(LICENSES), [9, 10, 13] + list(range(32, 127)), 255)
    if n == 3:
        return scale(byte_counts(BINARIES), range(256), 255)
    if n == 4:
        return scale([255 * 0.82 ** b for b in range(256)], range(16), 255)
    if n == 5:
        return scale([255 * 0.945 ** b for b in range(256)], range(64), 255)
    if n in (7, 8):
        shift = 5 if n == 7 else 6
        half = 1 << (shift - 1)
        counts = [0] * 256
        for w in waves():
            adpcm_codes([max(-32768, min(32767, x)) for x in w], shift, counts)
        counts = [x + 1 for x in counts]   # every writable code keeps a leaf
        return scale(counts, list(range(half)) + list(range(64, 64 + half)) + [0x80, 0x81], 255)
    raise ValueError(n)

if __name__ == '__main__':
    for n in (int(a) for a in sys.argv[1:] or ['1', '2', '3', '4', '5', '7', '8']):
        w = table(n)
        print('    /* type %d */' % n)
        for i in range(0, 256, 16):
            print('    ' + ', '.join('%3d' % x for x in w[i:i + 16]) + ',')
        print('    0, 0,')
