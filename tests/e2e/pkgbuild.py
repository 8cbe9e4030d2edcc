"""Writes firmware packages for the whole-program tests and the demo.

Layout: version text (256) and compatibility list (1792) at 0, the entry count at 2048, 144-byte
entries from 2052, sub-image data from 4096 on; the version text carries the CRC-32/MPEG-2 of
the bytes from 4096 on as its fourth field."""
import struct
import zlib

_TABLE = []
for _i in range(256):
    _c = _i << 24
    for _ in range(8):
        _c = ((_c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if _c & 0x80000000 else (_c << 1) & 0xFFFFFFFF
    _TABLE.append(_c)


def crc32_mpeg2(data, crc=0xFFFFFFFF):
    t = _TABLE
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ t[((crc >> 24) ^ b) & 0xFF]
    return crc


_REV = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def crc32_mpeg2_fast(data):
    """The same value through zlib: MPEG-2 is the bit mirror of the reflected CRC-32 of the
    bit-mirrored bytes, without the final inversion."""
    r = zlib.crc32(bytes(data).translate(_REV)) & 0xFFFFFFFF
    return int(f"{r:032b}"[::-1], 2) ^ 0xFFFFFFFF


def build(images, count=None, inner="IN2.0.0.1", pub="R1010P02", compat="BRD-A100",
          bad_crc=False, version_text=None):
    """images: {slot: bytes}. Returns the package bytes."""
    count = count if count is not None else max(images) + 1
    table = bytearray(count * 144)
    body = bytearray()
    for slot in sorted(images):
        data = images[slot]
        entry = struct.pack("<128sIIII", f"image{slot}.bin".encode(), len(data),
                            4096 + len(body), 0, 0)
        table[slot * 144:(slot + 1) * 144] = entry
        body += data
    crc = crc32_mpeg2_fast(body)
    if bad_crc:
        crc ^= 0x1
    text = version_text if version_text is not None else f"{inner}$x${pub}${crc}"
    head = bytearray(4096)
    head[0:len(text)] = text.encode()
    head[256:256 + len(compat)] = compat.encode()
    head[2048:2052] = struct.pack("<I", count)
    head[2052:2052 + len(table)] = table
    return bytes(head) + bytes(body)
