#!/usr/bin/env python3
"""Writes Lib70/code_page_tables.cpp, the characters of every EBCDIC code page
that codeturn converts, from IBM's definitions as ICU ships them, and checks
them against glibc's converters.

Usage: code_page_tables.py --write FILE   generate FILE from ICU
       code_page_tables.py --check FILE   fail (status 1) when FILE is not
                                          what --write would make; status 77
                                          when this host has no ICU

The output is checked in: a build never runs this. Run it again (the
`regenerate` build target does) when the list of pages or ICU changes.

ICU (libicuuc, Debian's libicu72) is asked through its C API for each byte
of each page (ucnv_toUChars with the stop callback, so that a byte the page
leaves unassigned is no character rather than a substitute), and each
character is converted back (ucnv_fromUChars, no fallbacks) to the byte it
came from. glibc's iconv(3) converter of the same page must then agree at
every byte, apart from the differences listed in GLIBC_DIFFERENCES below;
a difference found but not listed, or listed but not found, fails the run.
"""
import ctypes
import ctypes.util
import errno
import os
import re
import sys

# The pages, by IBM's number. Which of them map one to one onto ISO-8859-1
# (and so convert without --utf8) is decided below, from the characters.
PAGES = [37, 273, 277, 278, 280, 284, 285, 290, 297, 420, 424, 500, 870, 871, 875, 1025, 1026,
         1047, 1112, 1122, 1123, *range(1140, 1150), 1153, 1154, 1156, 1158, 1164]

# Where glibc's converter disagrees with IBM's definition, per page:
# byte -> (IBM's character, glibc's character), NONE for a byte left
# unassigned. IBM's is what codeturn uses; the unit tests pin every entry
# against glibc's iconv.
NONE = None
GLIBC_DIFFERENCES = {
    # glibc's IBM278 swaps backslash and E acute; its own euro version
    # IBM1143, ICU and Java have 0x71 as backslash and 0xE0 as E acute.
    278: {
        0x71: (0x005C, 0x00C9), 0xE0: (0x00C9, 0x005C),
    },
    # Overline: IBM's 285 has the macron of ISO-8859-1 (as its euro
    # version 1146 has in glibc too), so 285 maps onto ISO-8859-1.
    285: {
        0xA1: (0x00AF, 0x203E),
    },
    # glibc's IBM290 is another table: full-width katakana and no small
    # Latin letters; IBM's has half-width katakana (U+FF61-U+FF9F) and a-z.
    290: {
        0x41: (0xFF61, 0x3002), 0x42: (0xFF62, 0x300C), 0x43: (0xFF63, 0x300D),
        0x44: (0xFF64, 0x3001), 0x45: (0xFF65, 0x30FB), 0x46: (0xFF66, 0x30F2),
        0x47: (0xFF67, 0x30A1), 0x48: (0xFF68, 0x30A3), 0x49: (0xFF69, 0x30A5),
        0x51: (0xFF6A, 0x30A7), 0x52: (0xFF6B, 0x30A9), 0x53: (0xFF6C, 0x30E3),
        0x54: (0xFF6D, 0x30E5), 0x55: (0xFF6E, 0x30E7), 0x56: (0xFF6F, 0x30C3),
        0x58: (0xFF70, 0x30FC), 0x62: (0x0061, NONE), 0x63: (0x0062, NONE),
        0x64: (0x0063, NONE), 0x65: (0x0064, NONE), 0x66: (0x0065, NONE),
        0x67: (0x0066, NONE), 0x68: (0x0067, NONE), 0x69: (0x0068, NONE),
        0x6A: (NONE, 0x00A6), 0x70: (0x005B, NONE), 0x71: (0x0069, NONE),
        0x72: (0x006A, NONE), 0x73: (0x006B, NONE), 0x74: (0x006C, NONE),
        0x75: (0x006D, NONE), 0x76: (0x006E, NONE), 0x77: (0x006F, NONE),
        0x78: (0x0070, NONE), 0x80: (0x005D, NONE), 0x81: (0xFF71, 0x30A2),
        0x82: (0xFF72, 0x30A4), 0x83: (0xFF73, 0x30A6), 0x84: (0xFF74, 0x30A8),
        0x85: (0xFF75, 0x30AA), 0x86: (0xFF76, 0x30AB), 0x87: (0xFF77, 0x30AD),
        0x88: (0xFF78, 0x30AF), 0x89: (0xFF79, 0x30B1), 0x8A: (0xFF7A, 0x30B3),
        0x8B: (0x0071, NONE), 0x8C: (0xFF7B, 0x30B5), 0x8D: (0xFF7C, 0x30B7),
        0x8E: (0xFF7D, 0x30B9), 0x8F: (0xFF7E, 0x30BB), 0x90: (0xFF7F, 0x30BD),
        0x91: (0xFF80, 0x30BF), 0x92: (0xFF81, 0x30C1), 0x93: (0xFF82, 0x30C4),
        0x94: (0xFF83, 0x30C6), 0x95: (0xFF84, 0x30C8), 0x96: (0xFF85, 0x30CA),
        0x97: (0xFF86, 0x30CB), 0x98: (0xFF87, 0x30CC), 0x99: (0xFF88, 0x30CD),
        0x9A: (0xFF89, 0x30CE), 0x9B: (0x0072, NONE), 0x9D: (0xFF8A, 0x30CF),
        0x9E: (0xFF8B, 0x30D2), 0x9F: (0xFF8C, 0x30D5), 0xA0: (0x007E, NONE),
        0xA2: (0xFF8D, 0x30D8), 0xA3: (0xFF8E, 0x30DB), 0xA4: (0xFF8F, 0x30DE),
        0xA5: (0xFF90, 0x30DF), 0xA6: (0xFF91, 0x30E0), 0xA7: (0xFF92, 0x30E1),
        0xA8: (0xFF93, 0x30E2), 0xA9: (0xFF94, 0x30E4), 0xAA: (0xFF95, 0x30E6),
        0xAB: (0x0073, NONE), 0xAC: (0xFF96, 0x30E8), 0xAD: (0xFF97, 0x30E9),
        0xAE: (0xFF98, 0x30EA), 0xAF: (0xFF99, 0x30EB), 0xB0: (0x005E, NONE),
        0xB1: (0x00A2, NONE), 0xB2: (0x005C, NONE), 0xB3: (0x0074, NONE),
        0xB4: (0x0075, NONE), 0xB5: (0x0076, NONE), 0xB6: (0x0077, NONE),
        0xB7: (0x0078, NONE), 0xB8: (0x0079, NONE), 0xB9: (0x007A, NONE),
        0xBA: (0xFF9A, 0x30EC), 0xBB: (0xFF9B, 0x30ED), 0xBC: (0xFF9C, 0x30EF),
        0xBD: (0xFF9D, 0x30F3), 0xBE: (0xFF9E, 0x309B), 0xBF: (0xFF9F, 0x309C),
        0xC0: (0x007B, NONE), 0xD0: (0x007D, NONE),
    },
    # Zero width space, which glibc leaves unassigned.
    420: {
        0x45: (0x200B, NONE),
    },
    # Double low line, plus-minus, bullet and overline in IBM's table.
    424: {
        0x78: (0x2017, 0x21D4), 0x8F: (0x00B1, NONE), 0xB3: (0x2022, 0x00B7),
        0xBC: (0x203E, 0x00AF),
    },
    # Dot above (the diacritic) where glibc has the middle dot.
    870: {
        0xB0: (0x02D9, 0x00B7),
    },
    # glibc's IBM871 swaps small and capital thorn; its IBM1149, ICU and
    # Java have 0x4A as capital thorn and 0xC0 as small thorn.
    871: {
        0x4A: (0x00DE, 0x00FE), 0xC0: (0x00FE, 0x00DE),
    },
    # Vertical line, no-break space and the Greek ano teleia.
    875: {
        0x6A: (0x007C, NONE), 0x74: (0x00A0, 0x2207), 0xDD: (0x0387, 0x00B7),
    },
    # IBM's later edition: Turkish lira sign, cedilla and macron.
    1026: {
        0x9A: (0x20BA, 0x00AA), 0x9D: (0x00B8, 0x02DB), 0xBC: (0x00AF, 0x2014),
    },
}

UNASSIGNED = None


def fail(message):
    sys.exit(f"code_page_tables.py: {message}")


# ICU's C API. Its symbols carry the library's major version as a suffix.
class Icu:
    def __init__(self):
        path = ctypes.util.find_library("icuuc")
        if path is None:
            raise OSError("no libicuuc")
        self.library = ctypes.CDLL(path)
        # find_library gives the name with the major version: libicuuc.so.72.
        version = re.search(r"\.so\.(\d+)", path)
        if version is None:
            raise OSError(f"no version in {path}")
        suffix = version.group(1)
        self.version = suffix
        status = ctypes.POINTER(ctypes.c_int)
        self.open = self._function("ucnv_open", suffix, ctypes.c_void_p,
                                   [ctypes.c_char_p, status])
        self.close = self._function("ucnv_close", suffix, None, [ctypes.c_void_p])
        self.name = self._function("ucnv_getName", suffix, ctypes.c_char_p,
                                   [ctypes.c_void_p, status])
        self.to_uchars = self._function(
            "ucnv_toUChars", suffix, ctypes.c_int32,
            [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32,
             status])
        self.from_uchars = self._function(
            "ucnv_fromUChars", suffix, ctypes.c_int32,
            [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
             status])
        callback_setter = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                           ctypes.c_void_p, status]
        self.set_to_callback = self._function("ucnv_setToUCallBack", suffix, None,
                                              callback_setter)
        self.set_from_callback = self._function("ucnv_setFromUCallBack", suffix, None,
                                                callback_setter)
        self.stop_to = ctypes.cast(getattr(self.library, f"UCNV_TO_U_CALLBACK_STOP_{suffix}"),
                                   ctypes.c_void_p)
        self.stop_from = ctypes.cast(
            getattr(self.library, f"UCNV_FROM_U_CALLBACK_STOP_{suffix}"), ctypes.c_void_p)

    def _function(self, name, suffix, result, arguments):
        function = getattr(self.library, f"{name}_{suffix}")
        function.restype = result
        function.argtypes = arguments
        return function

    def page(self, number):
        """ICU's converter name and the character of each byte (None where
        the page leaves the byte unassigned)."""
        status = ctypes.c_int(0)
        converter = self.open(f"ibm-{number}".encode(), ctypes.byref(status))
        if status.value > 0 or not converter:
            fail(f"ICU has no converter for ibm-{number} (error {status.value})")
        self.set_to_callback(converter, self.stop_to, None, None, None, ctypes.byref(status))
        self.set_from_callback(converter, self.stop_from, None, None, None, ctypes.byref(status))
        name = self.name(converter, ctypes.byref(status)).decode()
        characters = []
        for byte in range(256):
            status = ctypes.c_int(0)
            units = (ctypes.c_uint16 * 4)()
            count = self.to_uchars(converter, units, 4, bytes([byte]), 1, ctypes.byref(status))
            if status.value > 0:
                characters.append(UNASSIGNED)
                continue
            if count != 1 or 0xD800 <= units[0] <= 0xDFFF:
                fail(f"{name} byte 0x{byte:02X} is not one character of the BMP")
            characters.append(units[0])
        for byte, character in enumerate(characters):
            if character is UNASSIGNED:
                continue
            status = ctypes.c_int(0)
            units = (ctypes.c_uint16 * 1)(character)
            back = ctypes.create_string_buffer(8)
            count = self.from_uchars(converter, back, 8, units, 1, ctypes.byref(status))
            if status.value > 0 or back.raw[:count] != bytes([byte]):
                fail(f"{name}: U+{character:04X} of byte 0x{byte:02X} does not convert back")
        self.close(converter)
        return name, characters


# glibc's iconv(3), the cross-check.
class Iconv:
    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.libc.iconv_open.restype = ctypes.c_void_p
        self.libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.iconv.restype = ctypes.c_size_t
        self.libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                    ctypes.POINTER(ctypes.c_size_t),
                                    ctypes.POINTER(ctypes.c_char_p),
                                    ctypes.POINTER(ctypes.c_size_t)]
        self.libc.iconv_close.argtypes = [ctypes.c_void_p]

    def page(self, number):
        """The character of each byte in glibc's converter, or None when
        glibc has no converter for the page."""
        handle = self.libc.iconv_open(b"UTF-32BE", f"IBM{number:03d}".encode())
        if handle == ctypes.c_void_p(-1).value:
            return None
        characters = []
        for byte in range(256):
            self.libc.iconv(handle, None, None, None, None)
            source = ctypes.create_string_buffer(bytes([byte]), 1)
            target = ctypes.create_string_buffer(16)
            source_pointer = ctypes.c_char_p(ctypes.addressof(source))
            target_pointer = ctypes.c_char_p(ctypes.addressof(target))
            source_left = ctypes.c_size_t(1)
            target_left = ctypes.c_size_t(16)
            result = self.libc.iconv(handle, ctypes.byref(source_pointer),
                                     ctypes.byref(source_left), ctypes.byref(target_pointer),
                                     ctypes.byref(target_left))
            converted = target.raw[:16 - target_left.value]
            if result == ctypes.c_size_t(-1).value or len(converted) != 4:
                if ctypes.get_errno() not in (errno.EILSEQ, errno.EINVAL):
                    fail(f"iconv failed: {os.strerror(ctypes.get_errno())}")
                characters.append(UNASSIGNED)
            else:
                characters.append(int.from_bytes(converted, "big"))
        self.libc.iconv_close(handle)
        return characters


def latin1_refusal(characters):
    """Why the page does not map one to one onto ISO-8859-1, or None."""
    for byte, character in enumerate(characters):
        if character is UNASSIGNED:
            return f"its byte 0x{byte:02X} is no character"
        if character > 0xFF:
            return f"its byte 0x{byte:02X} is U+{character:04X}, which ISO-8859-1 does not have"
    first = {}
    for byte, character in enumerate(characters):
        if character in first:
            return (f"its bytes 0x{first[character]:02X} and 0x{byte:02X} are both "
                    f"U+{character:04X}")
        first[character] = byte
    return None


def cross_check(number, characters, glibc):
    """Fails on a difference from glibc's converter of the page that
    GLIBC_DIFFERENCES does not list, or on a listed one that is not there."""
    if glibc is None:
        return
    listed = GLIBC_DIFFERENCES.get(number, {})
    for byte in range(256):
        found = (characters[byte], glibc[byte])
        if byte in listed:
            if found != listed[byte]:
                fail(f"IBM{number:03d} byte 0x{byte:02X}: ICU and glibc give {found}, not the "
                     f"listed difference {listed[byte]}")
        elif found[0] != found[1]:
            fail(f"IBM{number:03d} byte 0x{byte:02X}: ICU has {found[0]}, glibc {found[1]}; "
                 "list the difference in GLIBC_DIFFERENCES if IBM's is right")


def character_name(character):
    return "unassigned_character" if character is UNASSIGNED else f"0x{character:04X}"


def character_grid(characters, indent):
    rows = []
    for start in range(0, 256, 8):
        cells = [character_name(c) for c in characters[start:start + 8]]
        rows.append(indent + ", ".join(cells) + ",")
    return "\n".join(rows)


def source_text(icu_version, pages):
    lines = [
        "// Generated by scripts/code_page_tables.py from IBM's code page definitions",
        f"// as ICU {icu_version} ships them (its ibm-NNN converters), cross-checked against",
        "// glibc's iconv converters. Do not edit: build the target `regenerate`.",
        '#include "code_pages.h"',
        "",
        "const code_page_tables code_pages[] = {",
    ]
    for number, icu_name, characters in pages:
        refusal = latin1_refusal(characters)
        refusal_text = "nullptr" if refusal is None else f'"{refusal}"'
        lines += [f'    {{{number}, "IBM{number:03d}", "{icu_name}",', f"     {refusal_text},",
                  "     {", character_grid(characters, "         "), "     }},"]
    lines += ["};", "const int code_page_count = sizeof code_pages / sizeof code_pages[0];", "",
              "const glibc_difference glibc_differences[] = {"]
    for number, differences in sorted(GLIBC_DIFFERENCES.items()):
        for byte, pair in sorted(differences.items()):
            ibm, glibc = (character_name(c) for c in pair)
            lines.append(f"    {{{number}, 0x{byte:02X}, {ibm}, {glibc}}},")
    lines += ["};",
              "const int glibc_difference_count =",
              "    sizeof glibc_differences / sizeof glibc_differences[0];", ""]
    return "\n".join(lines)


def generate():
    icu = Icu()
    glibc = Iconv()
    pages = []
    for number in PAGES:
        icu_name, characters = icu.page(number)
        cross_check(number, characters, glibc.page(number))
        pages.append((number, icu_name, characters))
    return source_text(icu.version, pages)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--write", "--check"):
        sys.exit(__doc__)
    mode, path = sys.argv[1:]
    try:
        text = generate()
    except OSError as error:
        if mode == "--write":
            fail(f"ICU is not available: {error}")
        print(f"code_page_tables.py: skipped, ICU is not available: {error}")
        sys.exit(77)
    if mode == "--check":
        with open(path, encoding="ascii") as existing:
            if existing.read() != text:
                fail(f"{path} is not what ICU gives now: build the target `regenerate` and "
                     "review the difference")
        print(f"code_page_tables.py: {path} agrees with ICU and glibc")
        return
    with open(path, "w", encoding="ascii") as output:
        output.write(text)


main()
