#!/usr/bin/env python3
"""Draws the folder listing's four 16x16 icons and writes them as GIF89a files beside this
script. Standard library only; run it again after changing a drawing."""

import os
import struct

# Colour 0 is transparent in every icon; the other three are per icon.
ICONS = {
    "Blank.gif": ((0, 0, 0), (0, 0, 0), (0, 0, 0), ["                "] * 16),
    "File.gif": ((0, 0, 0), (255, 255, 255), (128, 128, 128), [
        "                ",
        "  #########     ",
        "  #.......##    ",
        "  #.......#:#   ",
        "  #.......####  ",
        "  #..........#  ",
        "  #.:::::::..#  ",
        "  #..........#  ",
        "  #.:::::::..#  ",
        "  #..........#  ",
        "  #.:::::::..#  ",
        "  #..........#  ",
        "  #.:::::....#  ",
        "  #..........#  ",
        "  ############  ",
        "                ",
    ]),
    "Folder.gif": ((128, 96, 0), (255, 208, 64), (255, 240, 160), [
        "                ",
        "                ",
        "  ####          ",
        " #::::#         ",
        " #:::::######## ",
        " #::::::::::::# ",
        " #............# ",
        " #............# ",
        " #............# ",
        " #............# ",
        " #............# ",
        " #............# ",
        " #............# ",
        " ############## ",
        "                ",
        "                ",
    ]),
    "Prev.gif": ((0, 64, 0), (0, 160, 0), (128, 224, 128), [
        "                ",
        "       #        ",
        "      #:#       ",
        "     #:..#      ",
        "    #:....#     ",
        "   #:......#    ",
        "  #:........#   ",
        "  ####...####   ",
        "     #:..#      ",
        "     #:..#      ",
        "     #:..#      ",
        "     #:..#      ",
        "     #:..#      ",
        "     #####      ",
        "                ",
        "                ",
    ]),
}
INDEX = {" ": 0, "#": 1, ".": 2, ":": 3}
MIN_CODE_SIZE = 2  # the smallest GIF allows; enough for four colours


def lzw(pixels):
    clear, end = 1 << MIN_CODE_SIZE, (1 << MIN_CODE_SIZE) + 1
    table = {(i,): i for i in range(clear)}
    size, next_code = MIN_CODE_SIZE + 1, end + 1
    bits = nbits = 0
    out = bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    word = ()
    for p in pixels:
        if word + (p,) in table:
            word += (p,)
            continue
        emit(table[word])
        # 256 pixels never fill the 4096-code table, so no further clear code is needed.
        table[word + (p,)] = next_code
        next_code += 1
        if next_code > (1 << size) and size < 12:
            size += 1
        word = (p,)
    emit(table[word])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(colours, rows):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows)
    data = lzw([INDEX[c] for row in rows for c in row])
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    palette = bytes([255, 255, 255]) + b"".join(bytes(c) for c in colours)
    return (b"GIF89a" + struct.pack("<HHBBB", 16, 16, 0x91, 0, 0) + palette
            + b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # colour 0 transparent
            + b"\x2C" + struct.pack("<HHHHB", 0, 0, 16, 16, 0)
            + bytes([MIN_CODE_SIZE]) + blocks + b"\x00\x3B")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (a, b, c, rows) in ICONS.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(gif((a, b, c), rows))
