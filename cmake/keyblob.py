#!/usr/bin/env python3
"""keyblob.py -- the key files the build makes from RSA keys in PEM form.

  keyblob.py public OPENSSL KEY.pem OUT     the public-key blob of the key
                                           resource: BLOBHEADER (type 6,
                                           version 2, CALG_RSA_SIGN), RSAPUBKEY
                                           ("RSA1", bits, exponent), modulus
                                           least significant byte first
  keyblob.py private OPENSSL KEY.pem OUT    the private-key blob of the same
                                           layout (type 7, "RSA2"), for test
                                           fixtures signed through CryptoAPI
  keyblob.py sign OPENSSL KEY.pem DATA OUT  an MD5 PKCS #1 v1.5 signature of
                                           DATA, least significant byte first

OpenSSL writes the blobs with the key-exchange algorithm; the signing
algorithm is put in its place.
"""
import struct
import subprocess
import sys

CALG_RSA_SIGN = 0x2400


def blob(openssl, pem, public):
    args = [openssl, 'rsa', '-in', pem, '-outform', 'MSBLOB']
    if public:
        args.append('-pubout')
    data = bytearray(subprocess.run(args, check=True, capture_output=True).stdout)
    kind, version, _, _, magic, bits, _ = struct.unpack_from('<BBHI4sII', data)
    want = (6, b'RSA1') if public else (7, b'RSA2')
    if (kind, magic) != want or version != 2 or bits % 8 or len(data) < 20 + bits // 8:
        sys.exit('keyblob.py: unexpected blob from openssl for %s' % pem)
    struct.pack_into('<I', data, 4, CALG_RSA_SIGN)
    return bytes(data)


def main(argv):
    if len(argv) == 5 and argv[1] in ('public', 'private'):
        with open(argv[4], 'wb') as out:
            out.write(blob(argv[2], argv[3], argv[1] == 'public'))
    elif len(argv) == 6 and argv[1] == 'sign':
        signature = subprocess.run([argv[2], 'dgst', '-md5', '-sign', argv[3], argv[4]],
                                   check=True, capture_output=True).stdout
        with open(argv[5], 'wb') as out:
            out.write(signature[::-1])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
