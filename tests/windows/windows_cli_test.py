#!/usr/bin/env python3
"""Command-line cases that exist only on Windows, run under Wine: named pipes
and devices, cmd's redirections, names outside the ANSI code page, the
console, and what the exe and --help say of Windows.

Usage: windows_cli_test.py CODETURN_EXE --wine WINE --pipe-server EXE
                           --without-manifest EXE --run-command-line EXE
                           [-- unittest options]
--without-manifest is the same program built without its manifest, as a
Windows that ignores the manifest runs it: with an ANSI code page.
--run-command-line runs one command line exactly as written.
"""
import argparse
import os
import pty
import re
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from folder_test import WINE_NOISE, FolderTest  # noqa: E402

LOCATION = "\r\n\\Work\\C70\\Lib70\\Generic7.cpp\r\n"
PAUSE = "hit return to choose new output file"
ALTERED = ("the name has characters (shown as ?) that this system's code page lacks: "
           "no file was opened by it\r\n")
USAGE = ("\r\n\r\nProgram to convert ebcdic to ascii and vise versa\r\n\r\n"
         "codeturn input_file output_file [EA] \r\n"
         "if trouble occurs with conversions, another command line argument\r\n"
         "of E or A can be used to force input to Ebcdic or Ascii\r\n")
TEXT = "HELLO THROUGH A NAMED PIPE 0123456789\n" * 6000  # several blocks
EBCDIC = TEXT.encode("cp037")


def parse_arguments():
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--pipe-server", required=True)
    parser.add_argument("--without-manifest", required=True)
    parser.add_argument("--run-command-line", required=True)
    arguments = parser.parse_args(own)
    for name in ("program", "pipe_server", "without_manifest", "run_command_line"):
        setattr(arguments, name, os.path.abspath(getattr(arguments, name)))
    return arguments


ARGUMENTS = parse_arguments() if __name__ == "__main__" else None


def report(line, message):
    return f"{LOCATION}{line}\r\n{message}\r\n"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


# The attempts at an output that cannot be opened, with no dialog to choose
# another (no display).
def failed_output(shown, altered=False):
    return (report(997, f"error opening output file {shown}") + (ALTERED if altered else "") +
            PAUSE + report(997, "error opening output file (null)") +
            report(1010, "error opening output file (null)"))


class WindowsCommand(FolderTest):
    # Wine hands the words over as UTF-8 only when the locale says so.
    environment = dict(os.environ, LC_ALL="C.UTF-8", DISPLAY="")

    def run_program(self, program, *arguments, stdin=b"", encoding="utf-8"):
        completed = subprocess.run([ARGUMENTS.wine, program, *arguments], cwd=self.folder,
                                   env=self.environment, input=stdin, capture_output=True,
                                   timeout=120)
        return (completed.returncode, completed.stdout.decode(encoding, "replace"),
                WINE_NOISE.sub("", completed.stderr.decode(encoding, "replace")))

    def run_line(self, line, stdin=b"\n"):
        """One command line, exactly as written."""
        return self.run_program(ARGUMENTS.run_command_line, line, stdin=stdin)

    def run_cmd(self, line, stdin=b"\n"):
        """A line for cmd.exe, with its redirections."""
        return self.run_program("cmd", "/c", line, stdin=stdin)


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


class DevicesAndPipesAsTheOutput(WindowsCommand):
    def test_a_pipe_whose_server_only_reads_takes_the_output(self):
        # An inbound pipe lets its client write, not read: the output is
        # opened for writing only, as every device and pipe is.
        self.write("in.txt", TEXT.encode("ascii"))
        pipe = r"\\.\pipe\codeturn-inbound-" + os.path.basename(self.folder)
        server = subprocess.Popen([ARGUMENTS.wine, ARGUMENTS.pipe_server, "--inbound", pipe, "got"],
                                  cwd=self.folder, env=self.environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        self.assertEqual(server.stdout.readline().strip(), b"ready")
        status, out, err = self.run_program(ARGUMENTS.program, "in.txt", pipe)
        self.assertEqual((status, out, err), (0, "\r\ninput type is ASCII", ""))
        server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0)
        self.assertEqual(self.read("got"), EBCDIC)

    def test_the_console_takes_the_output(self):
        # CON refuses to be opened for reading and writing at once. With a
        # console on a terminal, the converted text appears there.
        self.write("in.txt", "HELLO ON THE CONSOLE\r\n".encode("cp037"))
        status, shown = run_on_terminal([ARGUMENTS.wine, ARGUMENTS.program, "in.txt", "CON"],
                                        self.folder, self.environment)
        self.assertEqual(status, 0, shown)
        self.assertIn("HELLO ON THE CONSOLE", shown)
        self.assertIn("input type is EBCDIC", shown)
        self.assertNotIn("997", shown)


class RedirectionsOfTheRunFiles(WindowsCommand):
    # cmd opens a redirection's file for writing before the program starts.
    # A report never lands there when that file is the input or the output:
    # it goes to the other stream, or nowhere when both are that file.
    def test_reports_never_land_in_the_input(self):
        # The input, held open for writing by cmd, cannot be opened (940).
        cases = [
            # redirections, where the report goes: standard output, error
            (">> {} 2>&1", False, False),
            ("2>> {}", True, False),
            (">> {}", False, True),
        ]
        # Each case has an input of its own, which no earlier case held.
        for number, (redirections, on_stdout, on_stderr) in enumerate(cases):
            name = f"keep{number}.txt"
            failed = report(940, f"error opening input file {name}")
            with self.subTest(redirections=redirections):
                self.write(name, b"HELLO\r\n")
                status, out, err = self.run_cmd(f"{windows_path(ARGUMENTS.program)} {name} o.txt "
                                                + redirections.format(name))
                self.assertEqual((status, out, err),
                                 (2, failed if on_stdout else "", failed if on_stderr else ""))
                self.assertEqual(self.read(name), b"HELLO\r\n")
                self.assertNotIn("o.txt", os.listdir(self.folder))

    def test_reports_never_land_in_the_output(self):
        # cmd has emptied out.txt and holds it: the output cannot be opened
        # (997), nor anything chosen instead without a display.
        self.write("in.txt", b"HELLO\r\n")
        failed = failed_output("out.txt")
        cases = [
            (">> out.txt 2>&1", "", ""),
            ("> out.txt 2>&1", "", ""),
            ("2> out.txt", failed, ""),
            ("> out.txt", "", failed),
        ]
        for redirections, expected_out, expected_err in cases:
            with self.subTest(redirections=redirections):
                self.write("out.txt", b"")
                status, out, err = self.run_cmd(
                    f"{windows_path(ARGUMENTS.program)} in.txt out.txt {redirections}")
                self.assertEqual((status, out, err), (1, expected_out, expected_err))
                self.assertEqual(self.read("out.txt"), b"")
                self.assertEqual(self.read("in.txt"), b"HELLO\r\n")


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
            (["a.txt", "β.out"], 1, failed_output("?.out", altered=True)),
            # A look-alike of "-" or "/" asks for no dialog: it is a name.
            (["a.txt", "\u2010x.out"], 1, failed_output("?x.out", altered=True)),
            (["a.txt", "\uff0fx.out"], 1, failed_output("?x.out", altered=True)),
        ]
        for arguments, expected_status, expected_err in cases:
            with self.subTest(arguments=arguments):
                status, out, err = self.run_program(ARGUMENTS.without_manifest, *arguments,
                                                    stdin=b"\n")
                self.assertEqual((status, out, err), (expected_status, "", expected_err))
                self.assertEqual(self.read("a.txt"), b"LATIN")
                self.assertEqual(self.read("ß.out"), b"look-alike")
                self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])

    def test_words_split_by_msvcrt_rules_are_checked_too(self):
        # "E"" x" is one word for the C runtime, two for CommandLineToArgvW:
        # the words are paired with the Unicode ones split by msvcrt itself.
        line = f'"{windows_path(ARGUMENTS.without_manifest)}" a.txt β.out "E"" x"'
        status, out, err = self.run_line(line)
        self.assertEqual((status, out, err), (1, "", failed_output("?.out", altered=True)))
        self.assertEqual(self.read("ß.out"), b"look-alike")
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])

    def test_a_third_word_with_a_look_alike_forces_nothing(self):
        # U+FF25 arrives as "E", which would force EBCDIC.
        status, out, err = self.run_program(ARGUMENTS.without_manifest, "a.txt", "out", "\uff25")
        self.assertEqual((status, out, err), (5, "", (
            "codeturn: the word '?' after output_file has characters (shown as ?) that this "
            "system's code page lacks\r\n" + USAGE)))
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])

    def test_a_missing_input_is_not_opened_by_its_oem_reading(self):
        # é is 0xE9 in code page 1252, which code page 437 reads as Θ: the
        # retry with the OEM file functions would open Θ.txt.
        self.write("Θ.txt", b"OTHER FILE")
        status, out, err = self.run_program(ARGUMENTS.without_manifest, "é.txt", "out",
                                            encoding="cp1252")
        self.assertEqual((status, out, err), (2, "", report(940, "error opening input file é.txt")))
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "Θ.txt", "α.txt"])

    def test_option_words_with_look_alikes_are_refused(self):
        # U+2010 (a hyphen) arrives as "-": such a word is no option, nor the
        # "--" that ends them; taken as one it would move the file names.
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
                    "(shown as ?) that this system's code page lacks\r\n" + USAGE))
                self.assertEqual(sorted(os.listdir(self.folder)), ["a.txt", "ß.out", "α.txt"])


class TheWindowsBuild(WindowsCommand):
    def test_help_names_both_characters_that_ask_for_the_dialog(self):
        status, out, err = self.run_program(ARGUMENTS.program, "--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn('An output name beginning with\r\n"-" or "/" opens the file dialog.', out)

    def test_the_manifest_asks_for_utf8_and_long_paths(self):
        with open(ARGUMENTS.program, "rb") as exe:
            manifest = re.search(rb"<assembly.*?</assembly>", exe.read(), re.DOTALL)
        self.assertIsNotNone(manifest)
        self.assertIn(b">UTF-8</activeCodePage>", manifest.group(0))
        self.assertIn(b">true</longPathAware>", manifest.group(0))

    def test_a_name_in_a_report_reads_right_on_a_console_of_another_page(self):
        # The console shows code page 437; the program's text is UTF-8.
        line = f"chcp 437 >nul & {windows_path(ARGUMENTS.program)} Ωμέγα.txt out"
        status, shown = run_on_terminal([ARGUMENTS.wine, "cmd", "/c", line], self.folder,
                                        self.environment)
        self.assertEqual(status, 2, shown)
        self.assertIn("error opening input file Ωμέγα.txt", shown)


def run_on_terminal(command, folder, environment):
    """Runs the command with its standard streams on a pseudo-terminal, which
    Wine makes its console; returns the status and the text shown there."""
    console, terminal = pty.openpty()
    process = subprocess.Popen(command, cwd=folder, env=environment, stdin=terminal,
                               stdout=terminal, stderr=terminal)
    os.close(terminal)
    os.write(console, b"\n")  # for a pause, should there be one
    shown = b""
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            if not select.select([console], [], [], 1)[0]:
                continue
            piece = os.read(console, 4096)
            if not piece:
                break
            shown += piece
    except OSError:
        pass  # the terminal closed with the last process on it
    os.close(console)
    if process.poll() is None:
        process.kill()
    status = process.wait(timeout=30)
    # Wine's console draws with escape sequences, and moves the cursor over
    # blanks instead of writing them.
    text = re.sub(r"\x1b\[([0-9]*)C", lambda move: " " * int(move.group(1) or 1),
                  shown.decode("utf-8", "replace"))
    return status, re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
