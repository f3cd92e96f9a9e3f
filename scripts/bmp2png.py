#!/usr/bin/env python3
"""bmp2png.py -- turns the 24-bit bottom-up BMP screenshots that the GUI
tests keep into PNG files, with the standard library only.

usage: bmp2png.py in.bmp out.png
"""
import struct
import sys
import zlib


def read_bmp(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:2] != b'BM':
        sys.exit('bmp2png: %s is not a BMP file' % path)
    offset, = struct.unpack_from('<I', data, 10)
    width, height, _planes, bits = struct.unpack_from('<iiHH', data, 18)
    if bits != 24:
        sys.exit('bmp2png: %s has %d bits a pixel, not 24' % (path, bits))
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        source = y if height < 0 else abs(height) - 1 - y
        line = data[offset + source * stride: offset + source * stride + width * 3]
        rgb = bytearray(line)
        rgb[0::3], rgb[2::3] = line[2::3], line[0::3]   # BGR to RGB
        rows.append(bytes(rgb))
    return width, abs(height), rows


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    width, height, rows = read_bmp(sys.argv[1])
    raw = b''.join(b'\0' + row for row in rows)
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
           + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
    with open(sys.argv[2], 'wb') as f:
        f.write(png)


if __name__ == '__main__':
    main()
