#!/usr/bin/env python3
"""A picture of an X display (or of one window on it) as a PNG file, from `xwd` (x11-apps) alone: the
tests that drive a Windows program under Wine save what the screen showed, without an image library.

usage: x_screenshot.py <output.png> [window id]   (DISPLAY names the display)
"""
import struct
import subprocess
import sys
import zlib


def xwd_to_rgb(data):
    """(width, height, rows of RGB bytes) of an xwd dump in ZPixmap format with 24 or 32 bits per pixel."""
    header_size, version, pixmap_format, depth, width, height = struct.unpack(">6I", data[:24])
    (byte_order, _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask,
     blue_mask) = struct.unpack(">10I", data[28:68])
    ncolors = struct.unpack(">I", data[76:80])[0]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32) or depth < 24:
        raise ValueError("an xwd dump this reader does not know (version %d, format %d, %d bits per pixel)"
                         % (version, pixmap_format, bits_per_pixel))
    pixels = data[header_size + 12 * ncolors:]
    step = bits_per_pixel // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = (shift(red_mask), shift(green_mask), shift(blue_mask))
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
        row = bytearray(3 * width)
        for x in range(width):
            value = int.from_bytes(line[step * x:step * x + step], "little" if byte_order == 0 else "big")
            row[3 * x] = (value >> shifts[0]) & 0xFF
            row[3 * x + 1] = (value >> shifts[1]) & 0xFF
            row[3 * x + 2] = (value >> shifts[2]) & 0xFF
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


def screenshot(path, window=None):
    """Saves the display (or `window`, an X window id) to `path` as PNG."""
    command = ["xwd", "-silent"] + (["-id", str(window)] if window else ["-root"])
    dump = subprocess.run(command, check=True, stdout=subprocess.PIPE, timeout=60).stdout
    write_png(path, *xwd_to_rgb(dump))


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: x_screenshot.py <output.png> [window id]")
    screenshot(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
