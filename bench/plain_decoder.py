#!/usr/bin/env python3
"""A plain Python decoder of two fixed record layouts to CSV, written for the
benchmark: what a user would write with struct and bytes, as the yardstick
that `codeturn --copybook` is measured against. It also makes the inputs of
the benchmark's field rows.

Usage: plain_decoder.py packed27|zoned300 RECORDS CSV
"""
import random
import struct
import sys

# The layouts of bench/copybooks: (name, kind, size, scale) per field, kind
# P for packed, Z for signed zoned, X for text in code page 037.
LAYOUTS = {
    "packed27": [("AMOUNT-1", "P", 6, 2), ("AMOUNT-2", "P", 6, 2), ("COUNT-1", "P", 4, 0),
                 ("COUNT-2", "P", 4, 0), ("TOTAL", "P", 7, 2)],
    "zoned300": [(f"AMOUNT_{n}", "Z", 11, 2) for n in range(1, 21)] + [("REMARK", "X", 80, 0)],
}

ZONED_DIGITS = bytes.maketrans(bytes(range(0xF0, 0xFA)) + bytes(range(0xC0, 0xCA)) +
                               bytes(range(0xD0, 0xDA)), b"0123456789" * 3)


def number_text(digits, negative, scale):
    digits = digits.lstrip("0")
    if scale:
        digits = digits.rjust(scale + 1, "0")
        digits = digits[:-scale] + "." + digits[-scale:]
    return ("-" if negative else "") + (digits or "0")


def decode(field, raw):
    _, kind, _, scale = field
    if kind == "P":
        text = raw.hex()
        return number_text(text[:-1], text[-1] in "bd", scale)
    if kind == "Z":
        return number_text(raw.translate(ZONED_DIGITS).decode("ascii"), raw[-1] >> 4 in (0xB, 0xD),
                           scale)
    value = raw.decode("cp037").rstrip(" ")
    return '"' + value.replace('"', '""') + '"' if any(c in value for c in ',"\r\n') else value


def decode_file(layout_name, source, target):
    layout = LAYOUTS[layout_name]
    record = struct.Struct("".join(f"{size}s" for _, _, size, _ in layout))
    with open(source, "rb") as file:
        data = file.read()
    usable = len(data) - len(data) % record.size
    with open(target, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(name for name, _, _, _ in layout) + "\n")
        for fields in record.iter_unpack(data[:usable]):
            out.write(",".join(decode(f, raw) for f, raw in zip(layout, fields)) + "\n")


def packed(value, size):
    return bytes.fromhex(str(abs(value)).rjust(size * 2 - 1, "0") + ("d" if value < 0 else "c"))


def zoned(value, size):
    text = str(abs(value)).rjust(size, "0").encode("cp037")
    return text[:-1] + bytes([(0xD0 if value < 0 else 0xC0) | (text[-1] & 0x0F)])


def sample_records(layout_name, count=4096):
    """count distinct records of the layout, the same every time."""
    chance = random.Random(27)
    records = []
    for _ in range(count):
        fields = []
        for _, kind, size, _ in LAYOUTS[layout_name]:
            if kind == "X":
                words = " ".join(chance.choice(["LEDGER", "BATCH", "TOTAL", "CARRIED", "FORWARD"])
                                 for _ in range(chance.randrange(1, 9)))
                fields.append(words[:size].ljust(size).encode("cp037"))
            else:
                largest = 10 ** (size * 2 - 1 if kind == "P" else size) - 1
                value = chance.randrange(-largest, largest + 1) // (10 ** chance.randrange(0, 9))
                fields.append(packed(value, size) if kind == "P" else zoned(value, size))
        records.append(b"".join(fields))
    return records


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in LAYOUTS:
        sys.exit(__doc__.split("\n\n")[-1])
    decode_file(*sys.argv[1:])
