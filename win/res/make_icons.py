#!/usr/bin/python3
# Draws the dialog's small icons (16x16 and 32x32, 32-bit with mask) into
# .ico files beside this script: a disc of a colour with a white mark.
import math, os, struct

ICONS = {
    # name: (disc colour RGB, mark)
    "main.ico": ((0x1e, 0x6f, 0xd9), "play"),
    "tray_stop.ico": ((0x80, 0x80, 0x80), "square"),
    "tray_run2.ico": ((0x22, 0xa0, 0x45), "play"),
    "tree_app.ico": ((0x1e, 0x6f, 0xd9), "dot"),
    "tree_session.ico": ((0xe0, 0x8a, 0x10), "dot"),
    "tree_player.ico": ((0x22, 0xa0, 0x45), "play"),
    "tree_push.ico": ((0xc8, 0x30, 0x30), "up"),
    "tree_media.ico": ((0x80, 0x50, 0xc0), "square"),
    "tree_count.ico": ((0x40, 0x40, 0x40), "bars"),
}

def inside_mark(mark, x, y):
    # x, y in -1..1
    if mark == "play":
        return -0.35 <= x <= 0.45 and abs(y) <= (0.45 - x) * 0.55 + 0.0 and abs(y) <= 0.45
    if mark == "square":
        return abs(x) <= 0.35 and abs(y) <= 0.35
    if mark == "dot":
        return x * x + y * y <= 0.12
    if mark == "up":
        return -0.45 <= y <= 0.4 and abs(x) <= (y + 0.45) * 0.6
    if mark == "bars":
        return abs(y) <= 0.45 and any(abs(x - c) <= 0.1 for c in (-0.35, 0.0, 0.35))
    return False

def image(size, colour, mark):
    px = []
    for row in range(size - 1, -1, -1):  # bottom-up rows
        for col in range(size):
            x = (col + 0.5) / size * 2 - 1
            y = (row + 0.5) / size * 2 - 1
            r = math.hypot(x, y)
            if r > 0.98:
                px.append((0, 0, 0, 0))
                continue
            a = 255 if r < 0.92 else int(255 * (0.98 - r) / 0.06)
            rgb = (255, 255, 255) if inside_mark(mark, x, y) else colour
            px.append((rgb[2], rgb[1], rgb[0], a))
    xor = b"".join(struct.pack("BBBB", *p) for p in px)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in range(size):
        bits = bytearray(stride)
        for col in range(size):
            if px[row * size + col][3] == 0:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + bytes(mask)

def ico(colour, mark):
    sizes = (16, 32)
    images = [image(s, colour, mark) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)

here = os.path.dirname(os.path.abspath(__file__))
for name, (colour, mark) in ICONS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(ico(colour, mark))
