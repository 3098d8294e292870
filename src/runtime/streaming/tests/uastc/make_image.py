#!/usr/bin/env python3
# Writes the small test images the UASTC fixtures are encoded from: make_image.py KIND WIDTH
# HEIGHT OUT.png, deterministic for a given kind and size. The kinds push the encoder towards
# different block modes: photo (smooth colour with edges and noise), alpha (varying
# transparency), normal (a normal map), gray (luminance with alpha), mix (flat, binary, noisy
# and graded cells), duo (two-colour blocks, with and without alpha steps).
import math
import random
import struct
import sys
import zlib


def write_png(path, w, h, px):
    raw = b''.join(b'\x00' + bytes(px[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)
    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) +
                  chunk(b'IEND', b''))


def texel(kind, x, y, w, h, rnd):
    if kind == 'photo':
        r = int(127 + 120 * math.sin(x * 0.21 + y * 0.05))
        g = int(127 + 120 * math.sin(y * 0.17 + 1.3))
        b = int(127 + 120 * math.cos((x + y) * 0.11))
        if ((x // 5) + (y // 7)) % 3 == 0:
            r, g = g, 255 - r
        return [min(255, max(0, r + rnd.randint(-20, 20))), g, b, 255]
    if kind == 'alpha':
        b = rnd.randint(0, 255) if (x * y) % 5 == 0 else 128
        a = int(127 + 127 * math.sin(x * 0.3) * math.cos(y * 0.2))
        return [(x * 255) // max(1, w - 1), (y * 255) // max(1, h - 1), b, a]
    if kind == 'normal':
        nx = math.sin(x * 0.25) * 0.6
        ny = math.cos(y * 0.19) * 0.6
        nz = math.sqrt(max(0.0, 1 - nx * nx - ny * ny))
        return [int((nx * 0.5 + 0.5) * 255), int((ny * 0.5 + 0.5) * 255), int((nz * 0.5 + 0.5) * 255), 255]
    if kind == 'gray':
        v = int(127 + 127 * math.sin(x * 0.4 + y * 0.3))
        return [v, v, v, 255 if (x + y) % 9 else rnd.randint(0, 255)]
    if kind == 'mix':
        cell = ((x // 8) + (y // 8) * 7) % 6
        if cell == 0:
            return [x * 4 % 256, y * 4 % 256, 128, 255]
        if cell == 1:
            return [255 if (x + y) % 2 else 0, 40, 200, 255]
        if cell == 2:
            return [rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(0, 255), 255]
        if cell == 3:
            return [200, 100, 50, (x * 16) % 256]
        if cell == 4:
            return [(x * 3) % 256, (x * 3) % 256, 255 - (y * 3) % 256, 255 - (y * 8) % 256]
        return [90, 90, 90, 255 if x % 8 < 4 else 0]
    if kind == 'duo':
        block = random.Random((x // 4) * 131 + (y // 4) * 977)
        c0 = [block.randint(0, 255) for _ in range(4)]
        c1 = [block.randint(0, 255) for _ in range(4)]
        if (x // 4 + y // 4) % 2:
            k = random.Random(x * 7 + y * 3).randint(0, 7)
            return [int(c0[i] + (c1[i] - c0[i]) * k / 7) for i in range(3)] + [255]
        a = 255 if random.Random(x * 5 + y * 11).random() < 0.5 else 0
        return (c0 if random.Random(x * 31 + y * 17).random() < 0.5 else c1)[:3] + [a]
    raise SystemExit('unknown kind ' + kind)


def main():
    kind, w, h, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rnd = random.Random(w * 7919 + h)
    px = []
    for y in range(h):
        for x in range(w):
            px += texel(kind, x, y, w, h, rnd)
    write_png(path, w, h, px)


main()
