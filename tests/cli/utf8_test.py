#!/usr/bin/env python3
"""End-to-end tests of --utf8: pages both ways, the faults with their
offsets, lines and statuses, --substitute, the byte-order mark, detection
and the combinations with the other options.

Usage: utf8_test.py PROGRAM [FAULT_LIBRARY] [--wine WINE] [-- unittest options]
"""
import os
import subprocess
import sys
import threading
import unittest

import cli_test

if __name__ == "__main__":
    cli_test.configure(cli_test.parse_arguments())

from cli_test import (BLOCK, DETECTION_BLOCK, EXAMPLES, USAGE, CommandTest,  # noqa: E402
                      FaultTest, posix_only, report, type_message)

FAULT = 1140

GERMAN = "Grüße aus Köln: 5 € für Äpfel, Öl und Süßes.\nZweite Zeile, ÄÖÜ äöü ß.\n"
# Text for each page in its own script, with the characters glibc's
# converter of the page agrees on with IBM's definition.
SAMPLES = {
    37: "Hello [World] | 45¢ {café} ~ \\ ^ @ # $ £ § !\n",
    273: "Grüße aus Köln, Öl und Süßes: ¤ {Äpfel} [x] ~ \\\n",
    500: "Ça coûte 5 ¢ | naïve [x] {y}\n",
    875: "Καλημέρα κόσμε, ΑΒΓΔ αβγδ 123\n",
    1025: "Здравствуй, мир! Привет 2026\n",
    1026: "Günaydın dünya: İ ı Ş ş Ğ ğ\n",
    1047: "z/OS [brackets] {braces} ^caret¬ \\\n",
    1112: "Labdien pasaule: ā č ē ģ ī ķ ļ ņ š ū ž\n",
    1141: GERMAN + "€ und @ und {x}\n",
    1140: "Price: 5 € [US] {x}\n",
    1142: "Blåbærsyltetøy koster 5 €\n",
    1147: "Ça coûte 5 € à Paris\n",
    1148: "Euro: 5 € | [x] {y}\n",
    424: "שלום עולם 123\n",
}


def iconv(data, source, target):
    return cli_test.iconv(data, source, target)


def page_bytes(text, number):
    return iconv(text.encode("utf-8"), "UTF-8", f"IBM{number:03d}")


class PagesBothWays(CommandTest):
    def test_each_page_converts_as_ibm_defines_it(self):
        for number, text in SAMPLES.items():
            with self.subTest(page=number):
                text = text * 50
                ebcdic = page_bytes(text, number)
                self.write("in", ebcdic)
                self.assertConverted(
                    self.run_command(f"--code-page={number}", "--utf8", "in", "utf8", "E"),
                    "EBCDIC")
                self.assertEqual(self.read("utf8"), text.encode("utf-8"))
                self.assertConverted(
                    self.run_command("--utf8", f"--code-page={number}", "utf8", "back", "A"),
                    "ASCII")
                self.assertEqual(self.read("back"), ebcdic)

    def test_built_in_tables_write_their_iso_side_as_utf8(self):
        # The built-in tables' EBCDIC-to-ASCII side is ISO-8859-1: 0x4A is [
        # and 0xB0 is the 0xD8 of ISO-8859-1, Ø.
        self.write("in", bytes(range(256)))
        self.assertConverted(self.run_command("--utf8", "in", "utf8", "E"), "EBCDIC")
        self.write("in", bytes(range(256)))
        self.run_command("in", "latin1", "E")
        self.assertEqual(self.read("utf8"), self.read("latin1").decode("latin-1").encode())
        # Back: every ISO-8859-1 character through the ASCII-to-EBCDIC table,
        # which sends U+001E to 0x1E and U+000E to 0x0E.
        self.write("utf8", bytes(range(256)).decode("latin-1").encode())
        self.write("latin1", bytes(range(256)))
        self.run_command("--utf8", "utf8", "back", "A")
        self.run_command("latin1", "plain", "A")
        self.assertEqual(self.read("back"), self.read("plain"))

    def test_a_character_cut_by_a_block_edge_is_carried_over(self):
        # Each block edge of the loop falls inside a euro sign or an umlaut.
        for shift in range(3):
            with self.subTest(shift=shift):
                text = "x" * shift + ("€ä" * (3 * BLOCK // 5))
                self.write("utf8", text.encode())
                self.assertConverted(
                    self.run_command("--code-page=1141", "--utf8", "utf8", "out", "A"), "ASCII")
                self.assertEqual(self.read("out"), page_bytes(text, 1141))
                self.assertConverted(
                    self.run_command("--code-page=1141", "--utf8", "out", "back", "E"),
                    "EBCDIC")
                self.assertEqual(self.read("back"), text.encode())


class Faults(CommandTest):
    def test_faults_name_offset_and_line_and_keep_what_came_before(self):
        long_prefix = "a\n" * (BLOCK // 2) + "b"  # one block and one byte before
        cases = [
            # what, options, input, output before the fault, message
            ("a character the page lacks", ["--code-page=273"], "ab\ncd€e".encode(),
             page_bytes("ab\ncd", 273),
             "character U+20AC at offset 5 (line 2) of input file in is not in code page 273"),
            ("not in the built-in tables", [], "x\u0100".encode(), page_bytes("x", 500),
             "character U+0100 at offset 1 (line 1) of input file in is not in the built-in "
             "tables"),
            ("outside the BMP", ["--code-page=1047"], "ok \U0001F600".encode(),
             page_bytes("ok ", 1047),
             "character U+1F600 at offset 3 (line 1) of input file in is not in code page 1047"),
            ("a stray continuation byte", ["--code-page=1141"], b"ab\x80cd",
             page_bytes("ab", 1141),
             "invalid UTF-8 at offset 2 (line 1) of input file in: 0x80"),
            ("a cut sequence followed by more", ["--code-page=1141"],
             "ä\n".encode() + b"\xe2\x82x", page_bytes("ä\n", 1141),
             "invalid UTF-8 at offset 3 (line 2) of input file in: 0xE2 0x82"),
            ("a sequence cut by the end of the input", ["--code-page=1141"],
             "äb".encode() + b"\xe2\x82", page_bytes("äb", 1141),
             "invalid UTF-8 at offset 3 (line 1) of input file in: 0xE2 0x82, cut off by the "
             "end of the input"),
            ("ISO-8859-1 is not UTF-8", ["--code-page=1141"], b"Gr\xfc\xdfe",
             page_bytes("Gr", 1141),
             "invalid UTF-8 at offset 2 (line 1) of input file in: 0xFC"),
            ("a fault after the first block", ["--code-page=037"],
             long_prefix.encode() + b"\xff", page_bytes(long_prefix, 37),
             f"invalid UTF-8 at offset {BLOCK + 1} (line {BLOCK // 2 + 1}) of input file in: "
             "0xFF"),
        ]
        for what, options, data, before, message in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "--utf8", "in", "out", "A")
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (4, type_message("ASCII"), report(FAULT, message)))
                self.assertEqual(self.read("out"), before)

    def test_unassigned_ebcdic_bytes(self):
        # 0x70 is unassigned in code page 424; 0x25 is its LF. The lines of
        # the blocks before the one it lies in count too.
        long_prefix = "ש\n" * (BLOCK // 2) + "x"
        cases = [
            ("in the first block", "שלום\nעולם ", 10, 2),
            ("after the first block", long_prefix, BLOCK + 1, BLOCK // 2 + 1),
        ]
        for what, text, offset, line in cases:
            with self.subTest(what):
                self.write("in", page_bytes(text, 424) + b"\x70" + page_bytes("x", 424))
                run = self.run_command("--code-page=424", "--utf8", "in", "out", "E")
                self.assertEqual((run.status, run.stderr), (4, report(
                    FAULT, f"byte 0x70 at offset {offset} (line {line}) of input file in is "
                    "unassigned in code page 424")))
                self.assertEqual(self.read("out"), text.encode())

    def test_substitute_writes_sub_or_replacement_and_says_so_once(self):
        cases = [
            # what, options, input, type word, output, count, offset, line, substitute
            ("to EBCDIC", ["--code-page=273"], "a€b\n€\xa4".encode(), "A",
             page_bytes("a", 273) + b"\x3f" + page_bytes("b\n", 273) + b"\x3f" +
             page_bytes("\xa4", 273), 2, 1, 1, "SUB (0x3F)"),
            ("malformed bytes, one SUB for each maximal part", ["--code-page=1141"],
             b"a\n\xe2\x82b\xffc\xe2\x82", "A",
             page_bytes("a\n", 1141) + b"\x3f" + page_bytes("b", 1141) + b"\x3f" +
             page_bytes("c", 1141) + b"\x3f", 3, 2, 2, "SUB (0x3F)"),
            ("from EBCDIC", ["--code-page=424"],
             page_bytes("שלום\n", 424) + b"\x70\x72" + page_bytes("x", 424), "E",
             "שלום\n\ufffd\ufffdx".encode(), 2, 5, 2, "U+FFFD"),
        ]
        for what, options, data, word, output, count, offset, line, substitute in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "--utf8", "--substitute", "in", "out", word)
                times = "time" if count == 1 else "times"
                self.assertEqual((run.status, run.stderr), (0, (
                    f"\ncodeturn: {substitute} written {count} {times} for what could not be "
                    f"converted, the first at offset {offset} (line {line}) of input file in\n")))
                self.assertEqual(self.read("out"), output)
        # Nothing to substitute: nothing said.
        self.write("in", GERMAN.encode())
        self.assertConverted(self.run_command("--code-page=1141", "--utf8", "--substitute",
                                              "in", "out"), "ASCII")


class TransferFaults(FaultTest):
    def test_a_failed_read_keeps_what_came_before(self):
        # The second block of the loop ends inside a euro sign and the read
        # after it fails: the whole characters before are written, the cut
        # one is not taken for bad UTF-8, and the read is what is reported.
        text = "a" + "€" * BLOCK
        self.write("in", text.encode())
        run = self.run_with_faults("--code-page=1141", "--utf8", "in", "out", "A",
                                   FAULT_READ_EIO_AFTER=DETECTION_BLOCK + 2 * BLOCK)
        self.assertEqual((run.status, run.stderr),
                         (4, report(1020, "error reading input file in")))
        whole = (2 * BLOCK - 1) // 3  # euro signs of three bytes before the edge
        self.assertEqual(self.read("out"), page_bytes("a" + "€" * whole, 1141))

    def test_short_and_interrupted_transfers_lose_nothing(self):
        text = GERMAN * (2 * BLOCK // len(GERMAN))
        self.write("in", text.encode())
        run = self.run_with_faults("--code-page=1141", "--utf8", "in", "ebcdic", "A",
                                   FAULT_WRITE_MAX=1000, FAULT_EINTR=1)
        self.assertConverted(run, "ASCII")
        run = self.run_with_faults("--code-page=1141", "--utf8", "ebcdic", "back", "E",
                                   FAULT_WRITE_MAX=7, FAULT_EINTR=1)
        self.assertConverted(run, "EBCDIC")
        self.assertEqual(self.read("back"), text.encode())


class ByteOrderMark(CommandTest):
    def test_a_mark_at_the_very_start_is_dropped_and_nowhere_else(self):
        self.write("in", b"\xef\xbb\xbf" + GERMAN.encode())
        self.assertConverted(self.run_command("--code-page=1141", "--utf8", "in", "out"),
                             "ASCII")
        self.assertEqual(self.read("out"), page_bytes(GERMAN, 1141))
        self.write("in", b"ab\xef\xbb\xbf")
        run = self.run_command("--code-page=1141", "--utf8", "in", "out", "A")
        self.assertEqual((run.status, run.stderr), (4, report(
            FAULT, "character U+FEFF at offset 2 (line 1) of input file in is not in code page "
            "1141")))


class Detection(CommandTest):
    def test_utf8_text_is_decided_ascii_with_utf8_only(self):
        greek = "Καλημέρα κόσμε, τι κάνεις;\n" * 100
        cases = [
            # what, options, input, decision
            ("Greek with --utf8", ["--code-page=875", "--utf8"], greek.encode(), "ASCII"),
            ("Greek without --utf8: the majority rule", [], greek.encode(), "EBCDIC"),
            ("EBCDIC Greek with --utf8", ["--code-page=875", "--utf8"], page_bytes(greek, 875),
             "EBCDIC"),
            ("German EBCDIC with --utf8", ["--code-page=1141", "--utf8"],
             page_bytes(GERMAN * 50, 1141), "EBCDIC"),
        ]
        for what, options, data, decision in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "in", "out")
                self.assertEqual((run.status, run.stdout), (0, type_message(decision)))

    def test_a_sequence_cut_by_the_end_of_the_detection_block_does_not_count(self):
        text = "Ж" * DETECTION_BLOCK  # two bytes each: the block ends between them
        self.write("in", ("x" + text).encode())
        run = self.run_command("--code-page=1025", "--utf8", "in", "out")
        self.assertEqual((run.status, run.stdout), (0, type_message("ASCII")))
        self.assertEqual(self.read("out"), page_bytes("x" + text, 1025))


class Combinations(CommandTest):
    def test_nl_makes_lf_the_ebcdic_nl(self):
        text = "Grüße\nZeile zwei\n"
        self.write("in", text.encode())
        self.assertConverted(self.run_command("--code-page=1141", "--utf8", "--nl", "in", "out"),
                             "ASCII")
        expected = page_bytes(text, 1141).replace(b"\x25", b"\x15")
        self.assertEqual(self.read("out"), expected)
        self.assertConverted(self.run_command("--nl", "--utf8", "--code-page=1141", "out",
                                              "back"), "EBCDIC")
        self.assertEqual(self.read("back"), text.encode())

    def test_the_word_overrides_detection(self):
        self.write("in", GERMAN.encode())
        run = self.run_command("--code-page=1141", "--utf8", "in", "out", "E")
        self.assertEqual(run.stdout, type_message("EBCDIC"))
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("out"), iconv(GERMAN.encode(), "IBM1141", "UTF-8"))

    @posix_only
    def test_input_from_a_pipe(self):
        text = (GERMAN * (3 * BLOCK // len(GERMAN)))
        data = text.encode()
        reader, writer = os.pipe()

        def feed():
            with os.fdopen(writer, "wb") as pipe:
                for start in range(0, len(data), 1000):
                    pipe.write(data[start:start + 1000])

        thread = threading.Thread(target=feed)
        thread.start()
        with os.fdopen(reader, "rb") as pipe:
            run = self.run_command("--code-page=1141", "--utf8", "/dev/stdin", "out",
                                   stdin=pipe)
        thread.join()
        self.assertConverted(run, "ASCII")
        self.assertEqual(self.read("out"), page_bytes(text, 1141))

    def test_options_that_do_not_combine_are_refused(self):
        for arguments, message in (
                (["--substitute", "in", "out"], "codeturn: '--substitute' needs --utf8"),):
            with self.subTest(arguments=arguments):
                self.write("in", b"x")
                run = self.run_command(*arguments)
                self.assertEqual((run.status, run.stderr, run.stdout),
                                 (5, message + "\n" + USAGE, ""))
                self.assertEqual(sorted(os.listdir(self.folder)), ["in"])


NL = "\r\n" if cli_test.WINDOWS else "\n"


def rdw_records(number, *texts, counts_itself=True):
    return b"".join((len(page_bytes(text, number)) + (4 if counts_itself else 0)).to_bytes(2, "big")
                    + b"\0\0" + page_bytes(text, number) for text in texts)


class Records(CommandTest):
    def test_records_of_n_bytes_are_lines_of_n_characters(self):
        texts = ["Grüße", "Äpfel: 5 €", "", "ÄÖÜäöüß€€€", "x"]
        lines = "".join(text + NL for text in texts).encode()
        cases = [
            # what, options, records
            ("fixed", ["--record-length=10"],
             b"".join(page_bytes(text.ljust(10), 1141) for text in texts)),
            ("RDW", ["--variable-records"], rdw_records(1141, *texts)),
            ("RDW counting the data", ["--variable-records=data"],
             rdw_records(1141, *texts, counts_itself=False)),
        ]
        for what, options, records in cases:
            with self.subTest(what):
                self.write("records", records)
                self.assertConverted(self.run_command("--code-page=1141", "--utf8", *options,
                                                      "records", "lines", "E"), "EBCDIC")
                self.assertEqual(self.read("lines"), lines)
                self.assertConverted(self.run_command("--code-page=1141", "--utf8", *options,
                                                      "lines", "back", "A"), "ASCII")
                self.assertEqual(self.read("back"), records)

    def test_a_line_longer_than_the_record_counts_characters(self):
        self.write("lines", "ÄÖÜäöüß€€€\nÄÖÜäöüß€€€x\n".encode())
        run = self.run_command("--code-page=1141", "--utf8", "--record-length=10", "lines",
                               "records", "A")
        self.assertEqual((run.status, run.stderr), (4, report(
            1120, "line 2 of input file lines is longer than 10 characters")))
        self.assertEqual(self.read("records"), page_bytes("ÄÖÜäöüß€€€", 1141))

    def test_faults_in_records_and_lines(self):
        hebrew = page_bytes("שלום".ljust(8), 424)
        cases = [
            # what, options, input, type word, output before the fault, message
            ("an unassigned byte in a fixed record", ["--code-page=424", "--record-length=8"],
             hebrew + page_bytes("abc", 424) + b"\x70" + page_bytes("d".ljust(4), 424) + hebrew,
             "E", ("שלום" + NL).encode(),
             "byte 0x70 at offset 11 (record 2) of input file in is unassigned in code page 424"),
            ("an unassigned byte in an RDW record", ["--code-page=424", "--variable-records"],
             rdw_records(424, "שלום", "x") + b"\x00\x06\x00\x00a\x70", "E",
             ("שלום" + NL + "x" + NL).encode(),
             "byte 0x70 at offset 18 (record 3) of input file in is unassigned in code page 424"),
            ("bytes that are not UTF-8 in a line", ["--code-page=1141", "--record-length=4"],
             "ä\nö".encode() + b"\xff\n",
             "A", page_bytes("ä   ", 1141),
             "invalid UTF-8 at offset 5 (line 2) of input file in: 0xFF"),
        ]
        for what, options, data, word, before, message in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command("--utf8", *options, "in", "out", word)
                self.assertEqual((run.status, run.stderr), (4, report(FAULT, message)))
                self.assertEqual(self.read("out"), before)

    def test_substitute_in_records(self):
        self.write("in", page_bytes("ab", 424) + b"\x70\x72" + page_bytes("c", 424))
        run = self.run_command("--code-page=424", "--utf8", "--substitute", "--record-length=3",
                               "in", "out", "E")
        self.assertEqual((run.status, run.stderr), (0, (
            "\ncodeturn: U+FFFD written 2 times for what could not be converted, the first at "
            "offset 2 (record 1) of input file in\n")))
        self.assertEqual(self.read("out"), ("ab\ufffd" + NL + "\ufffdc" + NL).encode())


class Example(CommandTest):
    def test_the_1141_sample(self):
        with open(os.path.join(EXAMPLES, "GRUSS.1141"), "rb") as file:
            ebcdic = file.read()
        with open(os.path.join(EXAMPLES, "GRUSS.expected.txt"), "rb") as file:
            expected = file.read()
        self.write("in", ebcdic)
        self.assertConverted(self.run_command("--code-page=1141", "--utf8", "in", "out"),
                             "EBCDIC")
        self.assertEqual(self.read("out"), expected)
        self.assertConverted(self.run_command("--code-page=1141", "--utf8", "out", "back"),
                             "ASCII")
        self.assertEqual(self.read("back"), ebcdic)


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
