#!/usr/bin/env python3
"""End-to-end tests of the record options: fixed-length and RDW records
converted to lines and back by the built command.

Usage: records_test.py PROGRAM [FAULT_LIBRARY] [--wine WINE] [-- unittest options]
"""
import os
import re
import sys
import threading
import unittest

import cli_test

if __name__ == "__main__":
    cli_test.configure(cli_test.parse_arguments())

from cli_test import (EXAMPLES, USAGE, CommandTest, posix_only, report,  # noqa: E402
                      type_message)

NL = "\r\n" if cli_test.WINDOWS else "\n"


def ebcdic(text):
    return text.encode("cp037")


def lines(*texts):
    return "".join(text + NL for text in texts).encode("ascii")


def rdw(length):
    return length.to_bytes(2, "big") + b"\0\0"


def rdw_records(*texts, counts_itself=True):
    return b"".join(rdw(len(text) + (4 if counts_itself else 0)) + ebcdic(text)
                    for text in texts)


def fixed_records(length, *texts):
    return b"".join(ebcdic(text.ljust(length)) for text in texts)


class RecordsToLines(CommandTest):
    def test_cases(self):
        long_records = [f"{n:06d} RECORD{' X' * (n % 60)}" for n in range(3000)]
        cases = [
            # what, options, input, expected output
            ("80-byte records", ["--record-length=80"],
             fixed_records(80, "//PAYJOB  JOB (ACCT)", "//STEP1   EXEC PGM=PAYCALC", ""),
             lines("//PAYJOB  JOB (ACCT)", "//STEP1   EXEC PGM=PAYCALC", "")),
            ("--keep-blanks", ["--record-length=6", "--keep-blanks"],
             ebcdic("A B   C     "), lines("A B   ", "C     ")),
            ("a short last record", ["--record-length=4"], ebcdic("ABCDEF "),
             lines("ABCD", "EF")),
            ("133-byte records across blocks", ["--record-length=133"],
             fixed_records(133, *long_records), lines(*long_records)),
            ("RDW records", ["--variable-records"], rdw_records("ABC", "", "D E"),
             lines("ABC", "", "D E")),
            ("=rdw", ["--variable-records=rdw"], rdw_records("A B "), lines("A B")),
            ("=data", ["--variable-records=data"],
             rdw_records("ABC", "", "D", counts_itself=False), lines("ABC", "", "D")),
            ("RDW records across blocks", ["--variable-records"],
             rdw_records(*long_records), lines(*long_records)),
            ("an empty input", ["--variable-records"], b"", b""),
        ]
        for what, options, data, expected in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "in", "out", "E")
                self.assertConverted(run, "EBCDIC")
                self.assertEqual(self.read("out"), expected)

    def test_detection_and_the_type_message_stay_as_they_are(self):
        # Blank-padded records count as ASCII: most of their bytes are 0x40.
        self.write("in", fixed_records(80, "SHORT"))
        run = self.run_command("--record-length=80", "in", "out")
        self.assertEqual(run.stdout, type_message("ASCII"))
        self.write("in", fixed_records(8, "ABCDEFGH"))
        run = self.run_command("--record-length=8", "in", "out")
        self.assertConverted(run, "EBCDIC")
        self.assertEqual(self.read("out"), lines("ABCDEFGH"))

    def test_records_decided_ascii_get_a_warning_naming_e(self):
        # RDWs and blank padding are low bytes: EBCDIC records are often
        # decided ASCII, and their lines would become records once more.
        rdw_warning = ("codeturn: the input reads as records led by RDWs: if they are EBCDIC "
                       "records, add E after the output file name\n")
        nul_warning = ("codeturn: the input holds NUL bytes, which text lines do not: if it is "
                       "EBCDIC records, add E after the output file name\n")
        texts = [f"{n:03d}{' ' * 30}PAY" for n in range(30)]
        longer = [f"{n:05d}{' ' * 200}REPORT LINE" for n in range(600)]
        cases = [
            # what, options, input, third word, warning
            ("RDWs that count themselves", ["--variable-records"], rdw_records(*texts), [],
             rdw_warning),
            ("RDWs that count the data", ["--variable-records=data"],
             rdw_records(*texts, counts_itself=False), [], rdw_warning),
            ("a chain beyond the detection block", ["--variable-records"],
             rdw_records(*longer), ["X"], rdw_warning),
            ("RDWs of the other form", ["--variable-records=data"], rdw_records(*texts), [],
             nul_warning),
            ("the last record past the end", ["--variable-records"],
             rdw_records(*texts)[:-1], [], nul_warning),
            ("fixed records with binary zeros", ["--record-length=8"],
             b"".join(ebcdic(f"{n:04d}") + bytes(4) for n in range(40)), [], nul_warning),
            ("forced ASCII", ["--variable-records"], rdw_records(*texts), ["A"], ""),
            ("text lines", ["--variable-records"], lines(*texts), [], ""),
        ]
        for what, options, data, word, warning in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "in", "out", *word)
                self.assertEqual(run.stdout, type_message("ASCII"))
                self.assertTrue(run.stderr.startswith(warning), run.stderr)
                self.assertNotIn("padded with blanks", run.stderr)
                if not warning:
                    self.assertEqual((run.status, run.stderr), (0, ""))

    @posix_only
    def test_input_from_a_pipe(self):
        # Detection has read the first block, which cannot be read again.
        texts = [f"LINE {n} OF THE PIPE" for n in range(20000)]
        data = rdw_records(*texts)
        reader, writer = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writer, data), os.close(writer)))
        feeder.start()
        run = self.run_command("--variable-records", "/dev/stdin", "out", "E", stdin=reader)
        feeder.join()
        os.close(reader)
        self.assertConverted(run, "EBCDIC")
        self.assertEqual(self.read("out"), lines(*texts))


class LinesToRecords(CommandTest):
    def test_cases(self):
        many = [f"{n:06d} LINE {'Y' * (n % 120)}" for n in range(3000)]
        cases = [
            # what, options, input, expected output
            ("padded to 80 bytes", ["--record-length=80"], b"//PAYJOB JOB\n\n//S1 EXEC\n",
             fixed_records(80, "//PAYJOB JOB", "", "//S1 EXEC")),
            ("CR LF, and no line end at the end", ["--record-length=5"], b"AB\r\nC\nDE",
             fixed_records(5, "AB", "C", "DE")),
            ("a line of exactly the length", ["--record-length=3"], b"ABC\nABC",
             ebcdic("ABCABC")),
            ("many lines across blocks", ["--record-length=133"],
             "\n".join(many).encode("ascii"), fixed_records(133, *many)),
            ("RDW records", ["--variable-records"], b"ABC\n\nD E\r\n",
             rdw_records("ABC", "", "D E")),
            ("=data", ["--variable-records=data"], b"ABC\n\nD",
             rdw_records("ABC", "", "D", counts_itself=False)),
            ("RDW records across blocks", ["--variable-records"],
             "\n".join(many).encode("ascii"), rdw_records(*many)),
            ("an empty input", ["--record-length=80"], b"", b""),
        ]
        for what, options, data, expected in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "in", "out", "A")
                self.assertConverted(run, "ASCII")
                self.assertEqual(self.read("out"), expected)


class WithCodePages(CommandTest):
    # The framing is the same whatever the tables: line ends, padding and
    # RDWs come out as they are, the data through the chosen page.
    TEXTS = ["[ORDER 1001] paid! | 45\u00a2", "", "{caf\u00e9} ~ \\ ^ @ # $ \u00a3"]

    def test_records_to_lines(self):
        records = b"".join(text.encode("cp037").ljust(40, b"\x40") for text in self.TEXTS)
        rdws = b"".join(rdw(len(text) + 4) + text.encode("cp037") for text in self.TEXTS)
        expected = "".join(text + NL for text in self.TEXTS).encode("latin-1")
        for options, data in ((["--record-length=40"], records),
                              (["--variable-records"], rdws),
                              (["--variable-records", "--nl"], rdws)):
            with self.subTest(options):
                self.write("in", data)
                run = self.run_command("--code-page=037", *options, "in", "out", "E")
                self.assertConverted(run, "EBCDIC")
                self.assertEqual(self.read("out"), expected)

    def test_lines_to_records(self):
        self.write("in", "".join(text + "\r\n" for text in self.TEXTS).encode("latin-1"))
        run = self.run_command("--code-page=037", "--nl", "--record-length=40", "in", "out", "A")
        self.assertConverted(run, "ASCII")
        self.assertEqual(self.read("out"), b"".join(text.encode("cp037").ljust(40, b"\x40")
                                                    for text in self.TEXTS))


class RecordFailures(CommandTest):
    def test_reports_and_statuses(self):
        good = rdw_records("AB", "CD")
        cases = [
            # what, options, override, input, report, output before it
            ("a line longer than the record", ["--record-length=5"], "A",
             b"ABCDE\nAB\nABCDEF\nA\n", report(1120, "line 3 of input file in is longer "
                                                   "than 5 bytes"),
             fixed_records(5, "ABCDE", "AB")),
            ("a line longer than a 1-byte record", ["--record-length=1"], "A", b"A\nAB\n",
             report(1120, "line 2 of input file in is longer than 1 byte"),
             fixed_records(1, "A")),
            ("a line too long for an RDW", ["--variable-records"], "A",
             b"AB\n" + b"C" * 65532, report(1120, "line 2 of input file in is longer than "
                                                  "65531 bytes"), rdw_records("AB")),
            # Once the second RDW is sound, every record before a fault is written.
            ("RDW length under 4", ["--variable-records"], "E", good + rdw(3) + good,
             report(1130, "bad record descriptor word at offset 12 of input file in: "
                          "length 3 is under 4"), lines("AB", "CD")),
            ("RDW reserved bytes", ["--variable-records"], "E",
             good + b"\0\x06\x01\0" + ebcdic("EF"),
             report(1130, "bad record descriptor word at offset 12 of input file in: "
                          "its last two bytes are not zero"), lines("AB", "CD")),
            ("a record past the end", ["--variable-records"], "E", good + rdw(9) + ebcdic("EF"),
             report(1130, "bad record descriptor word at offset 12 of input file in: "
                          "the record runs past the end of the input"), lines("AB", "CD")),
            ("an RDW past the end", ["--variable-records=data"], "E",
             rdw_records("AB", "CD", counts_itself=False) + b"\0",
             report(1130, "bad record descriptor word at offset 12 of input file in: "
                          "the record runs past the end of the input"), lines("AB", "CD")),
            # A file in the other form fails at its second RDW, and its
            # first line, 4 bytes too long or too short, is not written.
            ("RDWs that count themselves read as =data", ["--variable-records=data"], "E",
             rdw_records("FIRST", "SECOND"),
             report(1130, "bad record descriptor word at offset 13 of input file in: "
                          "its last two bytes are not zero"), b""),
            ("RDWs that count the data read as =rdw", ["--variable-records"], "E",
             rdw_records("FIRST", "SECOND", counts_itself=False),
             report(1130, "bad record descriptor word at offset 5 of input file in: "
                          "its last two bytes are not zero"), b""),
        ]
        for what, options, override, data, expected_report, written in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command(*options, "in", "out", override)
                self.assertEqual(run.status, 4)
                self.assertEqual(run.stderr, expected_report)
                self.assertEqual(self.read("out"), written)

    def test_bad_options_touch_no_file(self):
        cases = [
            (["--record-length=0"], "invalid record length in '--record-length=0' "
                                    "(from 1 to 32760)"),
            (["--record-length=32761"], "invalid record length in '--record-length=32761' "
                                        "(from 1 to 32760)"),
            (["--record-length=8x"], "invalid record length in '--record-length=8x' "
                                     "(from 1 to 32760)"),
            (["--record-length"], "option '--record-length' needs a value, "
                                  "as in --record-length=80"),
            (["--variable-records=vb"], "invalid value in '--variable-records=vb' "
                                        "(rdw or data)"),
            (["--record-length=80", "--variable-records"],
             "'--variable-records' cannot be combined with --record-length"),
            (["--variable-records", "--record-length=80"],
             "'--record-length=80' cannot be combined with --variable-records"),
            (["--keep-blanks"], "'--keep-blanks' needs --record-length, --variable-records or --copybook"),
            (["--keep-blanks=yes", "--record-length=1"],
             "option '--keep-blanks=yes' takes no value"),
            (["--record-lengths=80"], "unknown option '--record-lengths=80'"),
        ]
        self.write("in", b"ABC\n")
        for options, message in cases:
            with self.subTest(options=options):
                run = self.run_command(*options, "in", "out")
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (5, "", f"codeturn: {message}\n{USAGE}"))
                self.assertFalse(os.path.exists(self.path("out")))

    def test_help_names_the_options(self):
        help_text = self.run_command("--help").stdout
        for option in ("--record-length=N", "--variable-records[=rdw|data]", "--keep-blanks"):
            self.assertRegex(help_text, rf"\n  {re.escape(option)}[ \n]")

    def test_the_largest_record_length(self):
        self.write("in", b"A" * 32760 + b"\n" + b"B")
        run = self.run_command("--record-length=32760", "in", "out", "A")
        self.assertConverted(run, "ASCII")
        self.assertEqual(self.read("out"), ebcdic("A" * 32760 + "B".ljust(32760)))


class TransferFaults(CommandTest):
    TEXTS = [f"{n:06d} FAULTS{' F' * (n % 40)}" for n in range(8000)]

    def run_with_faults(self, *arguments, **faults):
        if cli_test.FAULT_LIBRARY is None or cli_test.WINDOWS:
            self.skipTest("no fault library")
        environment = {"LD_PRELOAD": cli_test.FAULT_LIBRARY,
                       "ASAN_OPTIONS": "verify_asan_link_order=0"}
        environment.update({name: str(value) for name, value in faults.items()})
        return self.run_command(*arguments, environment=environment)

    def test_read_failure_keeps_the_lines_written(self):
        self.write("in", rdw_records(*self.TEXTS))
        run = self.run_with_faults("--variable-records", "in", "out", "E",
                                   FAULT_READ_EIO_AFTER=4 * 61440)
        self.assertEqual(run.status, 4)
        self.assertEqual(run.stderr, report(1020, "error reading input file in"))
        written = self.read("out")
        self.assertTrue(lines(*self.TEXTS).startswith(written))
        self.assertGreater(len(written), 0)

    def test_short_and_interrupted_transfers_lose_nothing(self):
        records = fixed_records(100, *self.TEXTS)
        self.write("in", records)
        run = self.run_with_faults("--record-length=100", "in", "lines", "E",
                                   FAULT_WRITE_MAX=999, FAULT_EINTR=1)
        self.assertConverted(run, "EBCDIC")
        run = self.run_with_faults("--record-length=100", "lines", "back", "A",
                                   FAULT_WRITE_MAX=7, FAULT_EINTR=1)
        self.assertConverted(run, "ASCII")
        self.assertEqual(self.read("back"), records)

    @posix_only
    def test_full_device_is_reported(self):
        self.write("in", b"ABC\n")
        run = self.run_command("--variable-records", "in", "/dev/full", "A")
        self.assertEqual(run.status, 4)
        self.assertEqual(run.stderr, report(1040, "error writing output file /dev/full"))


class RoundTrips(CommandTest):
    def round_trip(self, options, records):
        self.write("records", records)
        self.assertConverted(self.run_command(*options, "records", "lines", "E"), "EBCDIC")
        self.assertConverted(self.run_command(*options, "lines", "back", "A"), "ASCII")
        self.assertEqual(self.read("back"), records)

    def test_fixed_records_with_keep_blanks(self):
        texts = [f"  {n:05d} {'Z ' * (n % 30)}" for n in range(5000)]
        self.round_trip(["--record-length=72", "--keep-blanks"], fixed_records(72, *texts))

    def test_rdw_records_without_trailing_blanks(self):
        texts = [f"{n:05d}{' Q' * (n % 50)}" for n in range(5000)] + [""]
        for counts_itself, option in ((True, "--variable-records"),
                                      (False, "--variable-records=data")):
            with self.subTest(option):
                self.round_trip([option], rdw_records(*texts, counts_itself=counts_itself))

    def test_data_that_reads_as_a_line_end_is_named(self):
        # Such a record comes back as two, or without its CR: the run says
        # so, naming the first and the count, and converts all the same.
        crlf = cli_test.WINDOWS  # where a CR LF reader keeps the data's CR
        cases = [
            # what, options, records, first, count
            ("fixed, LF inside and CR at the end", ["--keep-blanks", "--record-length=4"],
             b"\xc1\x25\xc2\x40\xc3\xc4\xc5\x0d", 1, 1 if crlf else 2),
            ("RDW, LF inside", ["--variable-records"],
             rdw_records("ABC") + rdw(6) + b"\xc1\x25" + rdw_records("D"), 2, 1),
            ("--nl: NL is the line end", ["--nl", "--record-length=2"],
             b"\xc1\x25\xc1\x15\x15\xc2", 2, 2),
        ]
        for what, options, records, first, count in cases:
            with self.subTest(what):
                self.write("records", records)
                run = self.run_command(*options, "records", "lines", "E")
                self.assertEqual((run.status, run.stdout), (0, type_message("EBCDIC")))
                self.assertEqual(
                    run.stderr,
                    f"\ncodeturn: record {first} of input file records has data that reads as a "
                    f"line end ({count} such record{'s' if count > 1 else ''} in all): "
                    "converted back, such a line does not give the same record; if they hold "
                    "binary or packed fields, read them with --copybook\n")
                self.assertConverted(self.run_command(*options, "lines", "back", "A"), "ASCII")
                self.assertNotEqual(self.read("back"), records)

    def test_examples(self):
        for name, options in (("PAYCALC", ["--record-length=80"]),
                              ("PAYRPT", ["--variable-records"])):
            with self.subTest(name):
                with open(os.path.join(EXAMPLES, f"{name}.DAT"), "rb") as file:
                    records = file.read()
                with open(os.path.join(EXAMPLES, f"{name}.expected.txt"), "rb") as file:
                    expected = file.read().replace(b"\n", NL.encode("ascii"))
                self.write("records", records)
                run = self.run_command(*options, "records", "lines", "E")
                self.assertConverted(run, "EBCDIC")
                self.assertEqual(self.read("lines"), expected)
                self.round_trip(options, records)


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
