"""Boot-loader environment copies for the whole-program tests: images are made here with zlib's
CRC-32 and read back by the simulator's own reader (``updsim env``), so neither side shares code
with the updater.

A copy holds the CRC-32 of its data area (little-endian) and then "name=value" entries, each
ended by a NUL, the list ended by an empty entry; the area is 128 KiB or 512 KiB long, less the
checksum word, depending on the boot loader's generation."""
import dataclasses
import re
import struct
import subprocess
import zlib

SIZES = (0x20000, 0x80000)


def make(variables, size, length=None, fill=b"\xff"):
    """A copy of ``length`` bytes (default ``size``): the entries, zero fill up to ``size``, the
    checksum over ``size``, ``fill`` beyond it."""
    data = b"".join(v.encode() + b"\0" for v in variables) + b"\0"
    data = data.ljust(size - 4, b"\0")
    image = struct.pack("<I", zlib.crc32(data)) + data
    return image.ljust(length or size, fill)


def stamped(image, size):
    """The bytes with the checksum word recomputed over ``size``."""
    return struct.pack("<I", zlib.crc32(image[4:size])) + image[4:]


@dataclasses.dataclass
class Copy:
    valid: list          # environment sizes whose checksum matches; empty: invalid
    variables: list      # entries of the smallest valid size
    terminated: bool


def _unescape(text):
    return re.sub(r"\\(\\|x[0-9a-f]{2})",
                  lambda m: "\\" if m.group(1) == "\\" else chr(int(m.group(1)[1:], 16)), text)


def parse(text):
    """``updsim env`` output -> {device path: Copy}."""
    copies, current = {}, None
    for line in text.splitlines():
        if line.startswith("  "):
            assert current is not None, text
            current.variables.append(_unescape(line[2:]))
            continue
        dev, _, state = line.partition(": ")
        if state == "invalid":
            current = Copy([], [], False)
        else:
            m = re.fullmatch(r"valid((?: 0x[0-9a-f]+)+)(, unterminated)?", state)
            assert m, line
            current = Copy([int(x, 16) for x in m.group(1).split()], [], m.group(2) is None)
        copies[dev] = current
    return copies


def read(rec, *mtds):
    """The copies on a recorder (default both environment partitions) as its boot loader sees them."""
    argv = [str(rec.updsim), "env", str(rec.root)] + [str(m) for m in mtds]
    return parse(subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout)
