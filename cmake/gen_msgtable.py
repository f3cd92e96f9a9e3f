#!/usr/bin/env python3
"""gen_msgtable.py -- builds the binary message table from messages.def.

Layout (the RT_MESSAGETABLE resource format): a 32-bit block count; per
block of consecutive ids (lowest id, highest id, offset of its first entry
from the start of the resource); then the entries, each a 16-bit length
(of the whole entry), 16-bit flags (0: ANSI) and the text with CR LF,
NUL-terminated and padded with NULs to a multiple of 4 bytes.

usage: gen_msgtable.py messages.def out.bin
"""
import re
import struct
import sys

ROW = re.compile(r'^\s*VERR_(CODE|TEXT)\(\s*(0x[0-9A-Fa-f]+)\s*,\s*(?:(\w+)\s*,\s*)?"((?:[^"\\]|\\.)*)"\s*\)')


def read_rows(path):
    rows = {}
    with open(path, encoding='ascii') as f:
        for number, line in enumerate(f, 1):
            m = ROW.match(line)
            if not m:
                continue
            ident = int(m.group(2), 16)
            if ident in rows:
                sys.exit('%s:%d: id 0x%08X appears twice' % (path, number, ident))
            text = bytes(m.group(4), 'ascii').decode('unicode_escape')
            rows[ident] = text
    return rows


def build(rows):
    ids = sorted(rows)
    blocks = []
    for i in ids:
        if blocks and blocks[-1][1] == i - 1:
            blocks[-1][1] = i
        else:
            blocks.append([i, i])
    base = 4 + 12 * len(blocks)
    head = b''
    body = b''
    for low, high in blocks:
        head += struct.pack('<III', low, high, base + len(body))
        for i in range(low, high + 1):
            text = (rows[i] + '\r\n').encode('cp1252') + b'\0'
            text += b'\0' * ((-len(text) - 4) % 4)
            body += struct.pack('<HH', 4 + len(text), 0) + text
    return struct.pack('<I', len(blocks)) + head + body


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = build(read_rows(sys.argv[1]))
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
