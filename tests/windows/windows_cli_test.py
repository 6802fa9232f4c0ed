#!/usr/bin/env python3
"""Command-line cases that exist only on Windows, run under Wine: named-pipe
input, and names outside the ANSI code page.

Usage: windows_cli_test.py CODETURN_EXE --wine WINE --pipe-server EXE
                           --without-manifest EXE [-- unittest options]
--without-manifest is the same program built without its manifest, as a
Windows that ignores the manifest runs it: with an ANSI code page.
"""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from folder_test import WINE_NOISE, FolderTest  # noqa: E402

LOCATION = "\r\n\\Work\\C70\\Lib70\\Generic7.cpp\r\n"
PAUSE = "hit return to choose new output file"
ALTERED = ("the name has characters (shown as ?) that this system's code page lacks: "
           "no file was opened by it\r\n")
TEXT = "HELLO THROUGH A NAMED PIPE 0123456789\n" * 6000  # several blocks
EBCDIC = TEXT.encode("cp037")


def parse_arguments():
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--pipe-server", required=True)
    parser.add_argument("--without-manifest", required=True)
    arguments = parser.parse_args(own)
    for name in ("program", "pipe_server", "without_manifest"):
        setattr(arguments, name, os.path.abspath(getattr(arguments, name)))
    return arguments


ARGUMENTS = parse_arguments() if __name__ == "__main__" else None


def report(line, message):
    return f"{LOCATION}{line}\r\n{message}\r\n"


class WindowsCommand(FolderTest):
    # Wine hands the words over as UTF-8 only when the locale says so.
    environment = dict(os.environ, LC_ALL="C.UTF-8", DISPLAY="")

    def run_program(self, program, *arguments, stdin=b""):
        completed = subprocess.run([ARGUMENTS.wine, program, *arguments], cwd=self.folder,
                                   env=self.environment, input=stdin, capture_output=True,
                                   timeout=120)
        return (completed.returncode, completed.stdout.decode("utf-8", "replace"),
                WINE_NOISE.sub("", completed.stderr.decode("utf-8", "replace")))


class NamedPipeInput(WindowsCommand):
    def test_a_server_that_disconnects_after_writing_ends_the_input(self):
        # The server writes every byte, waits until they are read, then
        # disconnects: the next read fails with ERROR_PIPE_NOT_CONNECTED,
        # which is the end of the input, not a read error.
        self.write("served", EBCDIC)
        pipe = r"\\.\pipe\codeturn-test-" + os.path.basename(self.folder)
        server = subprocess.Popen([ARGUMENTS.wine, ARGUMENTS.pipe_server, pipe, "served"],
                                  cwd=self.folder, env=self.environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        self.assertEqual(server.stdout.readline().strip(), b"ready")
        status, out, err = self.run_program(ARGUMENTS.program, pipe, "out")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "\r\ninput type is EBCDIC")
        self.assertEqual(self.read("out"), TEXT.encode("ascii"))
        server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0)


class NamesOutsideTheAnsiCodePage(WindowsCommand):
    # Under code page 1252 "α" arrives as its look-alike "a" and "β" as "ß".
    def setUp(self):
        super().setUp()
        self.write("α.txt", b"GREEK")
        self.write("a.txt", b"LATIN")
        self.write("ß.out", b"look-alike")

    def test_the_program_receives_them_whole(self):
        status, out, err = self.run_program(ARGUMENTS.program, "α.txt", "β.out")
        self.assertEqual((status, out, err), (0, "\r\ninput type is ASCII", ""))
        self.assertEqual(self.read("β.out"), "GREEK".encode("cp037"))
        self.assertEqual(self.read("ß.out"), b"look-alike")

    def test_where_the_code_page_loses_them_no_file_is_opened(self):
        cases = [
            # arguments, status, standard error
            (["α.txt", "out"], 2, report(940, "error opening input file ?.txt") + ALTERED),
            (["a.txt", "β.out"], 1,
             report(997, "error opening output file ?.out") + ALTERED + PAUSE +
             report(997, "error opening output file (null)") +
             report(1010, "error opening output file (null)")),
        ]
        for arguments, expected_status, expected_err in cases:
            with self.subTest(arguments=arguments):
                status, out, err = self.run_program(ARGUMENTS.without_manifest, *arguments,
                                                    stdin=b"\n")
                self.assertEqual((status, out, err), (expected_status, "", expected_err))
                self.assertEqual(self.read("a.txt"), b"LATIN")
                self.assertEqual(self.read("ß.out"), b"look-alike")
                self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])

    def test_option_words_with_look_alikes_are_refused(self):
        # U+2010 (a hyphen) arrives as "-": such a word is no option, nor the
        # "--" that ends them; taken as one it would move the file names.
        usage = ("\r\n\r\nProgram to convert ebcdic to ascii and vise versa\r\n\r\n"
                 "codeturn input_file output_file [EA] \r\n"
                 "if trouble occurs with conversions, another command line argument\r\n"
                 "of E or A can be used to force input to Ebcdic or Ascii\r\n")
        cases = [
            # arguments, the word as shown
            (["\u2010\u2010nl", "a.txt", "out"], "??nl"),
            (["--\uff4e\uff4c", "a.txt", "out"], "--??"),
            (["\u2010\u2010", "a.txt", "out", "E"], "??"),
        ]
        for arguments, shown in cases:
            with self.subTest(arguments=arguments):
                status, out, err = self.run_program(ARGUMENTS.without_manifest, *arguments)
                # A refusal: its usage goes to standard error too.
                self.assertEqual((status, out, err), (
                    5, "", f"codeturn: unknown option '{shown}': it has characters "
                    "(shown as ?) that this system's code page lacks\r\n" + usage))
                self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
