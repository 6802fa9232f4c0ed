#!/usr/bin/env python3
"""End-to-end tests of --copybook: EBCDIC records through a COBOL copybook to
CSV and JSON Lines and back, by the built command. The records are made
here with Python's own cp037 codec and struct, independently of the command.

Usage: copybook_test.py PROGRAM [FAULT_LIBRARY] [--wine WINE] [-- unittest options]
"""
import json
import os
import struct
import sys
import unittest

import cli_test

if __name__ == "__main__":
    ARGUMENTS = cli_test.parse_arguments()
    cli_test.PROGRAM = os.path.abspath(ARGUMENTS.program)
    cli_test.FAULT_LIBRARY = (os.path.abspath(ARGUMENTS.fault_library)
                              if ARGUMENTS.fault_library else None)
    cli_test.WINE = ARGUMENTS.wine
    cli_test.WINDOWS = cli_test.WINE is not None

from cli_test import EXAMPLES, USAGE, CommandTest, type_message  # noqa: E402

NL = "\r\n" if cli_test.WINDOWS else "\n"
RECORDS = type_message("EBCDIC records")
CSV = type_message("CSV")


def text(value, size):
    return value.ljust(size).encode("cp037")


def zoned(value, digits, signed=False):
    digits_text = str(abs(value)).rjust(digits, "0").encode("cp037")
    if not signed:
        return digits_text
    zone = 0xD0 if value < 0 else 0xC0
    return digits_text[:-1] + bytes([zone | (digits_text[-1] & 0x0F)])


def packed(value, digits, signed=True):
    nibbles = str(abs(value)).rjust(digits | 1, "0")
    sign = "D" if value < 0 else "C" if signed else "F"
    return bytes.fromhex(nibbles + sign)


def rows(*texts):
    return "".join(text + NL for text in texts).encode("utf-8")


def rdw(data):
    return (len(data) + 4).to_bytes(2, "big") + b"\0\0" + data


# A record with a table that depends on a count, fields after it, and an
# area that two layouts share.
ORDERS = """\
       01  ORDER-RECORD.
           05  ORDER-ID        PIC X(6).
           05  KIND            PIC X.
           05  BODY            PIC X(8).
           05  AMOUNTS REDEFINES BODY.
               10  NET         PIC S9(7)V99 COMP-3.
               10  QTY         PIC S9(4) COMP.
               10  FILLER      PIC X.
           05  LINE-COUNT      PIC 9(2).
           05  ORDER-LINE OCCURS 0 TO 5 TIMES DEPENDING ON LINE-COUNT.
               10  ITEM        PIC X(4).
               10  PRICE       PIC S9(5)V99 COMP-3.
           05  NOTE            PIC X(5).
"""


def order(order_id, kind, body, lines, note):
    record = text(order_id, 6) + text(kind, 1) + body + zoned(len(lines), 2)
    for item, price in lines:
        record += text(item, 4) + packed(price, 7)
    return record + text(note, 5)


def amounts(net, qty):
    return packed(net, 9) + struct.pack(">h", qty) + b"\x40"


ORDER_RECORDS = [
    order("A1", "T", text("FREIGHT", 8), [("BOLT", 1250), ("NUT", -75)], "RUSH"),
    order("A2", "N", amounts(-123456, 12), [], "none"),
    order("A3", "N", amounts(99, -1), [("W", 1), ("X", 2), ("Y", 3), ("Z", 4), ("V", 5)], ""),
]


class RecordsToRows(CommandTest):
    def setUp(self):
        super().setUp()
        self.write("orders.cpy", ORDERS.encode("ascii"))

    def convert(self, options, data, expected_stdout=RECORDS, override=(), stderr=""):
        self.write("in", data)
        run = self.run_command(*options, "in", "out", *override)
        self.assertEqual((run.status, run.stderr, run.stdout), (0, stderr, expected_stdout))
        return self.read("out")

    def test_the_example_gives_its_expected_csv_and_json(self):
        with open(os.path.join(EXAMPLES, "ACCOUNTS.DAT"), "rb") as file:
            data = file.read()
        copybook = os.path.join(EXAMPLES, "ACCOUNTS.cpy")
        for options, expected in ((["--copybook=" + copybook], "ACCOUNTS.expected.csv"),
                                  (["--copybook=" + copybook, "--format=json"],
                                   "ACCOUNTS.expected.jsonl")):
            with self.subTest(expected):
                with open(os.path.join(EXAMPLES, expected), "rb") as file:
                    want = file.read().replace(b"\n", NL.encode())
                self.assertEqual(self.convert(options, data), want)

    def test_text_through_a_page_beyond_iso_8859_1(self):
        # Code page 1140 has the euro sign, which ISO-8859-1 lacks: the rows
        # are UTF-8, so it needs no --utf8, and the way back gives the bytes.
        self.write("price.cpy", b"01 PRICE. 05 LABEL PIC X(8). 05 AMOUNT PIC 9(3).\n")
        data = "5 € net".ljust(8).encode("cp1140") + zoned(42, 3)
        options = ["--copybook=price.cpy", "--code-page=1140"]
        self.assertEqual(self.convert(options, data), rows("LABEL,AMOUNT", "5 € net,42"))
        self.write("csv", rows("LABEL,AMOUNT", "5 € net,42"))
        run = self.run_command(*options, "csv", "back")
        self.assertEqual((run.status, run.stderr, run.stdout), (0, "", CSV))
        self.assertEqual(self.read("back"), data)

    def test_tables_alternatives_and_formats(self):
        header = ("ORDER-ID,KIND,BODY,NET,QTY,LINE-COUNT,ITEM_1,PRICE_1,ITEM_2,PRICE_2,ITEM_3,"
                  "PRICE_3,ITEM_4,PRICE_4,ITEM_5,PRICE_5,NOTE")
        segment = "--segment=KIND:T=BODY,N=AMOUNTS"
        cases = [
            # what, options, records, expected rows, standard error
            ("every alternative is decoded: text read as packed cannot be",
             [], ORDER_RECORDS[:1],
             rows(header, "A1,T,FREIGHT,,-14109,2,BOLT,12.50,NUT,-0.75,,,,,,,RUSH"),
             "\ncodeturn: 1 value could not be decoded and was left empty; the first: "
             "record 1, field NET at byte offset 7\n"),
            ("CSV: the elements past the count empty, one alternative by --segment",
             [segment], ORDER_RECORDS,
             rows(header,
                  "A1,T,FREIGHT,,,2,BOLT,12.50,NUT,-0.75,,,,,,,RUSH",
                  "A2,N,,-1234.56,12,0,,,,,,,,,,,none",
                  "A3,N,,0.99,-1,5,W,0.01,X,0.02,Y,0.03,Z,0.04,V,0.05,"), ""),
            ("JSON: groups, the elements present, one alternative by --segment",
             ["--format=json", segment], ORDER_RECORDS,
             rows('{"ORDER-ID":"A1","KIND":"T","BODY":"FREIGHT","LINE-COUNT":2,"ORDER-LINE":'
                  '[{"ITEM":"BOLT","PRICE":12.50},{"ITEM":"NUT","PRICE":-0.75}],"NOTE":"RUSH"}',
                  '{"ORDER-ID":"A2","KIND":"N","AMOUNTS":{"NET":-1234.56,"QTY":12},'
                  '"LINE-COUNT":0,"ORDER-LINE":[],"NOTE":"none"}',
                  '{"ORDER-ID":"A3","KIND":"N","AMOUNTS":{"NET":0.99,"QTY":-1},"LINE-COUNT":5,'
                  '"ORDER-LINE":[{"ITEM":"W","PRICE":0.01},{"ITEM":"X","PRICE":0.02},'
                  '{"ITEM":"Y","PRICE":0.03},{"ITEM":"Z","PRICE":0.04},{"ITEM":"V","PRICE":0.05}'
                  '],"NOTE":""}'), ""),
            ("--keep-blanks", ["--keep-blanks", "--format=json", "--segment=KIND:T=BODY"],
             ORDER_RECORDS[:1],
             rows('{"ORDER-ID":"A1    ","KIND":"T","BODY":"FREIGHT ","LINE-COUNT":2,'
                  '"ORDER-LINE":[{"ITEM":"BOLT","PRICE":12.50},{"ITEM":"NUT ","PRICE":-0.75}],'
                  '"NOTE":"RUSH "}'), ""),
        ]
        for what, options, records, expected, stderr in cases:
            with self.subTest(what):
                self.assertEqual(self.convert(["--copybook=orders.cpy", *options],
                                              b"".join(records), stderr=stderr), expected)

    def test_record_framing(self):
        self.write("pair.cpy", b"01 R. 05 A PIC X(2). 05 N PIC S9(3) COMP-3.\n")
        pair = text("AB", 2) + packed(-5, 3)
        cases = [
            ("fixed at the layout's length, a short last record", [],
             pair + pair + text("CD", 2) + b"\x00", rows("A,N", "AB,-5", "AB,-5", "CD,")),
            ("--record-length: the bytes past the layout are left out",
             ["--record-length=8"], (pair + b"\x40\x40\x40\x40") * 2,
             rows("A,N", "AB,-5", "AB,-5")),
            ("RDW records, one short", ["--variable-records"],
             rdw(pair) + rdw(text("YZ", 2)) + rdw(text("X", 1)) + rdw(b""),
             rows("A,N", "AB,-5", "YZ,", ",", ",")),
            ("RDW lengths of the data only", ["--variable-records=data"],
             (4).to_bytes(2, "big") + b"\0\0" + pair, rows("A,N", "AB,-5")),
            ("an empty input has the header only", [], b"", rows("A,N")),
        ]
        for what, options, data, expected in cases:
            with self.subTest(what):
                self.assertEqual(
                    self.convert(["--copybook=pair.cpy", *options], data, override=("E",)),
                    expected)

    def test_records_across_blocks(self):
        self.write("wide.cpy", b"01 R. 05 N PIC 9(7). 05 T PIC X(93). 05 P PIC S9(15) COMP-3.\n")
        count = 30000  # 3.2 MB: many blocks, records cut at their edges
        data = b"".join(zoned(n, 7) + text(f"T{n}", 93) + packed(n * 1000003 - 7, 15)
                        for n in range(count))
        out = self.convert(["--copybook=wide.cpy"], data).decode("utf-8").split(NL)
        self.assertEqual(out[0], "N,T,P")
        self.assertEqual(len(out), count + 2)
        for n in (0, 1, 2620, count - 1):
            self.assertEqual(out[n + 1], f"{n},T{n},{n * 1000003 - 7}")


class BadValues(CommandTest):
    COPYBOOK = b"01 R. 05 A PIC X. 05 P PIC S9(3) COMP-3. 05 Z PIC S9(2).\n"

    def records(self):
        good = text("G", 1) + packed(7, 3) + zoned(-12, 2, signed=True)
        bad_packed = text("B", 1) + b"\x1A\x3C" + zoned(1, 2, signed=True)
        bad_zoned = text("C", 1) + packed(1, 3) + b"\x40\x40"
        return good + bad_packed + bad_zoned + good

    def test_bad_values_are_empty_and_named_at_the_end(self):
        self.write("r.cpy", self.COPYBOOK)
        self.write("in", self.records())
        run = self.run_command("--copybook=r.cpy", "in", "out")
        self.assertEqual((run.status, run.stdout), (0, RECORDS))
        self.assertEqual(run.stderr, "\ncodeturn: 2 values could not be decoded and were left "
                                     "empty; the first: record 2, field P at byte offset 6\n")
        self.assertEqual(self.read("out"), rows("A,P,Z", "G,7,-12", "B,,1", "C,1,", "G,7,-12"))

    def test_strict_ends_at_the_first_after_the_rows_before_it(self):
        self.write("r.cpy", self.COPYBOOK)
        self.write("in", self.records())
        run = self.run_command("--copybook=r.cpy", "--strict", "--format=json", "in", "out")
        self.assertEqual((run.status, run.stdout), (4, RECORDS))
        self.assertEqual(run.stderr, "\ncodeturn: record 2: the value of field P at byte offset "
                                     "6 cannot be decoded\n")
        self.assertEqual(self.read("out"), rows('{"A":"G","P":7,"Z":-12}'))

    def test_a_count_outside_its_range_ends_the_run(self):
        self.write("t.cpy", b"01 R. 05 N PIC 9. 05 T PIC X OCCURS 1 TO 3 DEPENDING ON N.\n")
        self.write("in", zoned(2, 1) + b"\xC1\xC2" + zoned(4, 1) + b"\xC1" * 4)
        run = self.run_command("--copybook=t.cpy", "in", "out")
        self.assertEqual((run.status, run.stdout), (4, RECORDS))
        self.assertEqual(run.stderr, "\ncodeturn: record 2: the count in N at byte offset 3 is "
                                     "outside its OCCURS range\n")
        self.assertEqual(self.read("out"), rows("N,T_1,T_2,T_3", "2,A,B,"))

    def test_a_segment_value_not_listed_is_counted(self):
        self.write("s.cpy", b"01 R. 05 K PIC X. 05 A PIC X(2). 05 B REDEFINES A PIC 99.\n")
        self.write("in", text("a", 1) + text("xy", 2) + text("q", 1) + zoned(12, 2))
        run = self.run_command("--copybook=s.cpy", "--segment=K:a=A,b=B", "in", "out")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, "\ncodeturn: 1 value could not be decoded and was left "
                                     "empty; the first: record 2, field K at byte offset 3\n")
        self.assertEqual(self.read("out"), rows("K,A,B", "a,xy,", "q,,"))


class RowsToRecords(CommandTest):
    def setUp(self):
        super().setUp()
        self.write("orders.cpy", ORDERS.encode("ascii"))

    def test_round_trips_give_back_the_same_bytes(self):
        self.write("pair.cpy", b"01 R. 05 A PIC X(2). 05 N PIC S9(3) COMP-3.\n")
        self.write("signs.cpy", b"""\
       01  SIGNS.
           05  L       PIC S9(3) SIGN LEADING.
           05  TS      PIC S9(3) SIGN TRAILING SEPARATE.
           05  LS      PIC S9(3) SIGN IS LEADING SEPARATE CHARACTER.
           05  U       PIC 9(3)V9 COMP-3.
           05  B8      PIC S9(18) COMP.
           05  N8      PIC 9(18) COMP-5.
           05  F8      COMP-2.
""")
        signs = (b"\xD1\xF2\xF3" + b"\xF4\xF5\xF6\x60" + b"\x4E\xF0\xF0\xF0" +
                 packed(1234, 4, signed=False) + struct.pack(">q", -999999999999999999) +
                 struct.pack(">Q", 2 ** 64 - 1) + bytes.fromhex("C23E800000000000"))
        many = [order(f"N{n}", "N", amounts(n * 37 - 500, n % 100), [("I", n)] * (n % 6),
                      f"{n}") for n in range(20000)]
        unheld = ("\ncodeturn: 1 value could not be decoded and was left empty; the first: "
                  "record 1, field NET at byte offset 7\n")
        cases = [
            # what, copybook, options, records, standard error of records to rows
            ("tables, REDEFINES and counts", "orders.cpy", [], ORDER_RECORDS[0], unheld),
            ("--segment chooses what is written", "orders.cpy",
             ["--segment=KIND:T=BODY,N=AMOUNTS"], b"".join(ORDER_RECORDS), ""),
            ("many records across blocks", "orders.cpy", ["--segment=KIND:T=BODY,N=AMOUNTS"],
             b"".join(many), ""),
            ("every sign form, 18-digit binary, COMP-2", "signs.cpy", [], signs * 3, ""),
            ("RDW records", "pair.cpy", ["--variable-records"],
             rdw(text("AB", 2) + packed(-5, 3)) * 3, ""),
            ("--record-length pads with blanks", "pair.cpy", ["--record-length=9"],
             (text("AB", 2) + packed(5, 3) + text("", 5)) * 2, ""),
        ]
        for what, copybook, options, data, stderr in cases:
            with self.subTest(what):
                self.write("records", data)
                run = self.run_command(f"--copybook={copybook}", *options, "--format=json",
                                       "records", "rows")
                self.assertEqual((run.status, run.stderr), (0, stderr))
                for line in self.read("rows").decode("utf-8").split(NL)[:-1]:
                    json.loads(line)
                run = self.run_command(f"--copybook={copybook}", *options, "records", "rows")
                self.assertEqual((run.status, run.stderr), (0, stderr))
                run = self.run_command(f"--copybook={copybook}", *options, "rows", "back")
                self.assertEqual((run.status, run.stderr, run.stdout), (0, "", CSV))
                self.assertEqual(self.read("back"), data)

    def test_direction_follows_the_header_row_and_the_override(self):
        self.write("pair.cpy", b"01 R. 05 A PIC X(2). 05 N PIC 9(3).\n")
        csv = rows("A,N", "AB,5")
        cases = [
            # what, input, override, type message, status, output
            ("CSV with the header row", csv, [], CSV, 0, text("AB", 2) + zoned(5, 3)),
            ("CR LF rows", b"A,N\r\nAB,5\r\n", [], CSV, 0, text("AB", 2) + zoned(5, 3)),
            ("E reads it as records", csv, ["E"], RECORDS, 0, None),
            ("mostly ASCII bytes without the header are records", b"AB00512345", [],
             RECORDS, 0, None),
        ]
        for what, data, override, message, status, expected in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command("--copybook=pair.cpy", "in", "out", *override)
                self.assertEqual((run.status, run.stdout), (status, message))
                if expected is not None:
                    self.assertEqual(self.read("out"), expected)
                elif message == RECORDS:  # the header, and a row per 5 bytes
                    self.assertEqual(self.read("out").count(NL.encode()), 1 + -(-len(data) // 5))

    def test_rows_that_cannot_be_written(self):
        self.write("pair.cpy", b"01 R. 05 A PIC X(2). 05 N PIC S9(3)V9 COMP-3.\n")
        cases = [
            # what, CSV, message
            ("a header of other fields", "A,M\nAB,1\n",
             "line 1 of the CSV input: the header row is not that of the copybook's fields"),
            ("too many digits", "A,N\nAB,1\nCD,1234\n",
             "line 3 of the CSV input: field N: value '1234' has more digits than its PICTURE"),
            ("too many decimals", "A,N\nAB,1.25\n",
             "line 2 of the CSV input: field N: value '1.25' has more decimals than its "
             "PICTURE"),
            ("not a number", "A,N\nAB,x\n",
             "line 2 of the CSV input: field N: value 'x' is not a number"),
            ("text too long", "A,N\nABC,1\n",
             "line 2 of the CSV input: field A: value 'ABC' is longer than its field"),
            ("a character the page lacks", "A,N\n\u20ac,1\n",
             "line 2 of the CSV input: field A: value '\u20ac' holds a character the code "
             "page does not have"),
            ("a row of other length", "A,N\nAB,1,2\n",
             "line 2 of the CSV input: the row has 3 cells where the header has 2"),
            ("a stray quote", "A,N\nA\"B,1\n",
             "line 2 of the CSV input: a quote inside a cell that is not quoted, or text "
             "after a closing quote"),
        ]
        for what, csv, message in cases:
            with self.subTest(what):
                self.write("in", csv.encode("utf-8"))
                run = self.run_command("--copybook=pair.cpy", "in", "out", "A")
                self.assertEqual((run.status, run.stdout), (4, CSV))
                self.assertEqual(run.stderr, f"\ncodeturn: {message}\n".encode("utf-8")
                                 .decode("latin-1"))
                if what == "too many digits":
                    self.assertEqual(self.read("out"), text("AB", 2) + packed(10, 4))


class Refusals(CommandTest):
    def test_copybook_errors_touch_no_file(self):
        cases = [
            # copybook, message
            (b"01 R.\n  05 A PIC X SYNC.\n",
             "c.cpy:2:14: SYNC is not supported: its slack bytes depend on the compiler"),
            (b"       01  R.\n       05  A PIC X(3) BOGUS.\n",
             "c.cpy:2:23: unknown clause 'BOGUS'"),
            (b"01 R. 05 A PIC X. 66 B RENAMES A.\n",
             "c.cpy:1:19: level 66 (RENAMES) is not supported"),
            (b"", "c.cpy:1: the copybook describes no data item"),
            (b"01 R. 05 FILLER PIC X.\n", "c.cpy: the copybook has no named field to write"),
            (b"01 R. 05 T OCCURS 2000. 10 U OCCURS 1000 PIC X.\n",
             "c.cpy: the record is longer than 16 MiB or its tables hold more than a million "
             "fields"),
        ]
        self.write("in", b"ABC")
        for copybook, message in cases:
            with self.subTest(message):
                self.write("c.cpy", copybook)
                run = self.run_command("--copybook=c.cpy", "in", "out")
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (5, "", f"codeturn: {message}\n"))
                self.assertFalse(os.path.exists(self.path("out")))

    def test_options_that_need_or_refuse_a_copybook(self):
        self.write("c.cpy", b"01 R. 05 K PIC X. 05 A PIC X. 05 B REDEFINES A PIC 9.\n")
        self.write("in", b"ABC")
        cases = [
            (["--format=json"], "'--format' needs --copybook", True),
            (["--strict"], "'--strict' needs --copybook", True),
            (["--segment=K:A=B"], "'--segment' needs --copybook", True),
            (["--copybook=c.cpy", "--format=xml"], "invalid value in '--format=xml' (csv or json)",
             True),
            (["--copybook"], "option '--copybook' needs a value, as in --copybook=record.cpy",
             True),
            (["--copybook=c.cpy", "--nl"], "'--nl' cannot be combined with --copybook: text "
             "fields go through the code page whole", True),
            (["--copybook=c.cpy", "--utf8"], "'--utf8' cannot be combined with --copybook: its "
             "rows are UTF-8 already", True),
            (["--copybook=c.cpy", "--segment=K:x=NOPE"],
             "invalid --segment=K:x=NOPE: NOPE is not an item that REDEFINES or is redefined",
             False),
            (["--copybook=c.cpy", "--segment=Q:x=A"],
             "invalid --segment=Q:x=A: the copybook has no field Q outside tables", False),
        ]
        for options, message, usage in cases:
            with self.subTest(options=options):
                run = self.run_command(*options, "in", "out")
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (5, "", f"codeturn: {message}\n{USAGE if usage else ''}"))
                self.assertFalse(os.path.exists(self.path("out")))

    def test_a_copybook_that_cannot_be_read(self):
        self.write("in", b"ABC")
        run = self.run_command("--copybook=missing.cpy", "in", "out")
        self.assertEqual((run.status, run.stderr),
                         (2, "codeturn: cannot read the copybook missing.cpy\n"))
        self.assertFalse(os.path.exists(self.path("out")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *(sys.argv[sys.argv.index("--") + 1:]
                                       if "--" in sys.argv else [])])
