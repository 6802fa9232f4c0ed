#!/usr/bin/env python3
"""End-to-end tests: the built command run in temporary folders.

Usage: cli_test.py PROGRAM [FAULT_LIBRARY] [--wine WINE] [-- unittest options]

With --wine, PROGRAM is the Windows exe and runs under WINE, with the
Windows expectations: CR LF line ends, "/" asks for the chooser too, and the
input held open with read sharing only cannot be opened as the output.
"""
import argparse
import errno
import os
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from folder_test import WINE_NOISE, FolderTest

def parse_arguments():
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("fault_library", nargs="?")
    parser.add_argument("--wine")
    return parser.parse_args(own)


ARGUMENTS = parse_arguments() if __name__ == "__main__" else None
PROGRAM = os.path.abspath(ARGUMENTS.program) if ARGUMENTS else None
FAULT_LIBRARY = (os.path.abspath(ARGUMENTS.fault_library)
                 if ARGUMENTS and ARGUMENTS.fault_library else None)
WINE = ARGUMENTS.wine if ARGUMENTS else None
WINDOWS = WINE is not None

LOCATION = "\n\\Work\\C70\\Lib70\\Generic7.cpp\n"
USAGE = ("\n\nProgram to convert ebcdic to ascii and vise versa\n\n"
         "codeturn input_file output_file [EA] \n"
         "if trouble occurs with conversions, another command line argument\n"
         "of E or A can be used to force input to Ebcdic or Ascii\n")
PAUSE = "hit return to choose new output file"

# Letters, digits, blank, a little punctuation and line ends: on these the
# command's tables agree with code page 037, which then serves as an
# independent reference.
TEXT = ("PAYROLL 2026 Smith, John    0001250.00\n"
        "Jones, Mary-Ann  dept. 42   0009975.50\n") * 40


def report(line, message):
    return f"{LOCATION}{line}\n{message}\n"


def type_message(name):
    return f"\ninput type is {name}"


def random_bytes(count, seed):
    return random.Random(seed).randbytes(count)


# The work buffer, and the first bytes of the input that detection counts.
BLOCK = 262144
DETECTION_BLOCK = 61440


def text_stream(data, name):
    """The program's text with POSIX line ends. On Windows, where Wine's own
    messages are left out first, every line end must be CR LF."""
    text = data.decode("latin-1")
    if WINDOWS:
        text = WINE_NOISE.sub("", text)
        assert re.search(r"(?<!\r)\n", text) is None, f"a bare LF on {name}: {text!r}"
        text = text.replace("\r\n", "\n")
    return text


def posix_only(test):
    return unittest.skipIf(WINDOWS, "POSIX only")(test)


def windows_only(test):
    return unittest.skipUnless(WINDOWS, "Windows only")(test)


# How long a test waits for the program at the other end of a FIFO before it
# fails, rather than waiting for ever.
FIFO_PATIENCE = 30


def open_fifo_writer(path, patience=FIFO_PATIENCE):
    """The FIFO opened for writing once the program has opened it for
    reading; TimeoutError when it never does."""
    deadline = time.monotonic() + patience
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                raise TimeoutError(f"nobody opened {path} for reading") from error
            time.sleep(0.02)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "wb")


def read_fifo(fd, count=None, patience=FIFO_PATIENCE):
    """Up to count bytes (all, when None) from a FIFO opened without waiting,
    until its writer closes it; TimeoutError when nothing comes in time."""
    received = bytearray()
    while count is None or len(received) < count:
        ready, _, _ = select.select([fd], [], [], patience)
        if not ready:
            raise TimeoutError("the program wrote nothing to the FIFO")
        chunk = os.read(fd, 65536 if count is None else count - len(received))
        if not chunk:
            break
        received += chunk
    return bytes(received)


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.raw_stdout = completed.stdout
        self.stdout = text_stream(completed.stdout or b"", "stdout")
        self.stderr = text_stream(completed.stderr or b"", "stderr")


class CommandTest(FolderTest):
    def run_command(self, *arguments, environment=None, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=None):
        env = dict(os.environ)
        env.update(environment or {})
        command = [WINE, PROGRAM] if WINDOWS else [PROGRAM]
        completed = subprocess.run([*command, *arguments], cwd=self.folder, env=env,
                                   stdin=stdin, stdout=stdout,
                                   stderr=stderr or subprocess.PIPE, timeout=300)
        return Run(completed)

    def assertConverted(self, run, type_name):
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.stdout, type_message(type_name))
        self.assertEqual(run.status, 0)


class Conversion(CommandTest):
    def test_usage_when_arguments_are_missing(self):
        for arguments in ([], ["only-input"]):
            with self.subTest(arguments=arguments):
                run = self.run_command(*arguments)
                self.assertEqual((run.status, run.stdout, run.stderr), (5, USAGE, ""))
                self.assertEqual(os.listdir(self.folder), [])

    def test_text_is_detected_and_converted(self):
        ebcdic = TEXT.encode("cp037")
        cases = [
            # input, extra arguments, reported type, expected output
            ("EBCDIC text", ebcdic, [], "EBCDIC", TEXT.encode("ascii")),
            ("ASCII text", TEXT.encode("ascii"), [], "ASCII", ebcdic),
            ("override E on ASCII text", TEXT.encode("ascii"), ["E"], "EBCDIC", None),
            ("override word ascii on EBCDIC", ebcdic, ["ascii"], "ASCII", None),
            ("override X keeps detection", ebcdic, ["X"], "EBCDIC", TEXT.encode("ascii")),
            ("empty override keeps detection", ebcdic, [""], "EBCDIC", TEXT.encode("ascii")),
            ("words after the override are ignored", ebcdic, ["x", "A", "E"], "EBCDIC",
             TEXT.encode("ascii")),
            ("empty input", b"", [], "ASCII", b""),
            ("empty input with override e", b"", ["e"], "EBCDIC", b""),
        ]
        for name, data, extra, type_name, expected in cases:
            with self.subTest(name):
                self.write("in", data)
                run = self.run_command("in", "out", *extra)
                self.assertConverted(run, type_name)
                output = self.read("out")
                self.assertEqual(len(output), len(data))
                if expected is not None:
                    self.assertEqual(output, expected)

    def test_every_byte_survives_a_round_trip_across_block_edges(self):
        for size in (1, DETECTION_BLOCK - 1, DETECTION_BLOCK, DETECTION_BLOCK + 1, BLOCK - 1,
                     BLOCK, BLOCK + 1, 3 * BLOCK + 17):
            with self.subTest(size=size):
                data = random_bytes(size, size)
                self.write("in", data)
                self.assertConverted(self.run_command("in", "ebcdic", "A"), "ASCII")
                self.assertEqual(len(self.read("ebcdic")), size)
                self.assertConverted(self.run_command("ebcdic", "back", "E"), "EBCDIC")
                self.assertEqual(self.read("back"), data.replace(b"\x0e", b"\x1e"))

    def test_only_the_first_61440_bytes_decide(self):
        # Counted over the whole buffer, the second input would be EBCDIC.
        for high in (100000, BLOCK - DETECTION_BLOCK + 100000):
            with self.subTest(high=high):
                self.write("in", b"a" * DETECTION_BLOCK + b"\xc1" * high)
                self.assertConverted(self.run_command("in", "out"), "ASCII")

    def test_existing_output_is_replaced(self):
        self.write("in", b"")
        self.write("out", b"old contents")
        self.assertConverted(self.run_command("in", "out"), "ASCII")
        self.assertEqual(self.read("out"), b"")

    @posix_only
    def test_output_to_a_plain_absolute_path(self):
        self.write("in", TEXT.encode("cp037"))
        self.assertConverted(self.run_command("in", self.path("absolute")), "EBCDIC")
        self.assertEqual(self.read("absolute"), TEXT.encode("ascii"))


class InputProblems(CommandTest):
    def test_input_that_cannot_be_opened_leaves_the_output_alone(self):
        os.mkdir(self.path("folder"))
        cases = [("missing", "missing"), ("a folder", "folder")]
        for what, name in cases:
            with self.subTest(what):
                self.write("out", b"precious")
                run = self.run_command(name, "out")
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stderr, report(940, f"error opening input file {name}"))
                self.assertEqual(run.stdout, "")
                self.assertEqual(self.read("out"), b"precious")

    @posix_only
    def test_input_from_a_fifo_is_converted_whole(self):
        data = (TEXT * 60).encode("cp037")  # several blocks, more than a pipe holds
        os.mkfifo(self.path("fifo"))

        def feed():
            with open_fifo_writer(self.path("fifo")) as fifo:
                for start in range(0, len(data), 5000):
                    fifo.write(data[start:start + 5000])

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        run = self.run_command("fifo", "out")
        writer.join(timeout=FIFO_PATIENCE)
        self.assertFalse(writer.is_alive(), "the program never read the whole FIFO")
        self.assertConverted(run, "EBCDIC")
        self.assertEqual(self.read("out"), (TEXT * 60).encode("ascii"))

    @posix_only
    def test_a_pipe_is_decided_on_the_same_bytes_as_a_file(self):
        # Six EBCDIC blanks (low bytes) arrive alone; the text follows after
        # a pause. Counted alone, the blanks would say ASCII.
        text = (TEXT * 3).encode("cp037")
        os.mkfifo(self.path("fifo"))

        def feed(opener):
            with opener() as pipe:
                pipe.write(b"\x40" * 6)
                pipe.flush()
                time.sleep(0.5)
                pipe.write(text)

        for how in ("a FIFO", "standard input"):
            with self.subTest(how):
                if how == "a FIFO":
                    arguments, stdin = ("fifo", "out"), subprocess.DEVNULL
                    opener = lambda: open(self.path("fifo"), "wb")
                else:
                    reader, writer = os.pipe()
                    arguments, stdin = ("/dev/stdin", "out"), reader
                    opener = lambda: open(writer, "wb")
                feeder = threading.Thread(target=feed, args=(opener,), daemon=True)
                feeder.start()
                run = self.run_command(*arguments, stdin=stdin)
                feeder.join(timeout=60)
                self.assertFalse(feeder.is_alive(), "the program never read the input")
                if how == "standard input":
                    os.close(reader)
                self.assertConverted(run, "EBCDIC")
                self.assertEqual(self.read("out"), b" " * 6 + (TEXT * 3).encode("ascii"))

    @posix_only
    def test_input_from_standard_input_pipe(self):
        data = (TEXT * 30).encode("ascii")
        reader, writer = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writer, data), os.close(writer)))
        feeder.start()
        run = self.run_command("/dev/stdin", "out", stdin=reader)
        feeder.join()
        os.close(reader)
        self.assertConverted(run, "ASCII")
        self.assertEqual(self.read("out"), data.decode("ascii").encode("cp037"))

    def test_input_named_as_output_is_never_truncated(self):
        original = TEXT.encode("cp037")
        self.write("in", original)
        names = ["in", ".\\in", "IN"] if WINDOWS else ["in", "./in", "symlink", "hardlink"]
        if not WINDOWS:
            os.symlink("in", self.path("symlink"))
            os.link(self.path("in"), self.path("hardlink"))
        for name in names:
            with self.subTest(name):
                run = self.run_command("in", name)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr,
                                 report(997, f"error opening output file {name}") + PAUSE +
                                 report(997, "error opening output file (null)") +
                                 report(1010, "error opening output file (null)"))
                self.assertEqual(self.read("in"), original)


class Faults(CommandTest):
    def setUp(self):
        if FAULT_LIBRARY is None or WINDOWS:
            self.skipTest("no fault library")
        super().setUp()

    def run_with_faults(self, *arguments, **faults):
        environment = {"LD_PRELOAD": FAULT_LIBRARY,
                       "ASAN_OPTIONS": "verify_asan_link_order=0"}
        environment.update({name: str(value) for name, value in faults.items()})
        return self.run_command(*arguments, environment=environment)

    def test_read_failure_keeps_the_blocks_written(self):
        data = random_bytes(4 * BLOCK, 1)
        self.write("in", data)
        # Detection reads the first 61440 bytes, then the loop reads the file
        # again from its start: two blocks, and the third read fails.
        run = self.run_with_faults("in", "out", "A",
                                   FAULT_READ_EIO_AFTER=DETECTION_BLOCK + 2 * BLOCK)
        self.assertEqual(run.status, 4)
        self.assertEqual(run.stdout, type_message("ASCII"))
        self.assertEqual(run.stderr, report(1020, "error reading input file in"))
        self.assertEqual(len(self.read("out")), 2 * BLOCK)

    def test_no_memory_for_the_work_buffer_touches_no_file(self):
        for existing in (True, False):
            with self.subTest(existing_output=existing):
                self.write("in", TEXT.encode("ascii"))
                if existing:
                    self.write("out", b"precious")
                elif os.path.exists(self.path("out")):
                    os.remove(self.path("out"))
                run = self.run_with_faults("in", "out", FAULT_ALLOC_FAIL=1)
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (6, "", "\nnot enough memory for the work buffer\n"))
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["in", "out"] if existing else ["in"])
                if existing:
                    self.assertEqual(self.read("out"), b"precious")

    def test_short_and_interrupted_transfers_lose_nothing(self):
        data = random_bytes(2 * BLOCK + 5, 2)
        self.write("in", data)
        run = self.run_with_faults("in", "ebcdic", "A", FAULT_WRITE_MAX=1000, FAULT_EINTR=1)
        self.assertConverted(run, "ASCII")
        run = self.run_with_faults("ebcdic", "back", "E", FAULT_WRITE_MAX=7, FAULT_EINTR=1)
        self.assertConverted(run, "EBCDIC")
        self.assertEqual(self.read("back"), data.replace(b"\x0e", b"\x1e"))


class OutputProblems(CommandTest):
    @posix_only
    def test_full_device_is_reported(self):
        self.write("in", TEXT.encode("ascii"))
        run = self.run_command("in", "/dev/full")
        self.assertEqual(run.status, 4)
        self.assertEqual(run.stdout, type_message("ASCII"))
        self.assertEqual(run.stderr, report(1040, "error writing output file /dev/full"))

    @posix_only
    def test_a_log_of_both_streams_keeps_the_order_of_events(self):
        # `> log 2>&1`: the type message, written first, comes first.
        self.write("in", TEXT.encode("ascii"))
        with open(self.path("log"), "wb") as log:
            run = self.run_command("in", "/dev/full", stdout=log, stderr=subprocess.STDOUT)
        self.assertEqual(run.status, 4)
        self.assertEqual(text_stream(self.read("log"), "log"),
                         type_message("ASCII") + report(1040, "error writing output file /dev/full"))

    def test_unopenable_output_is_tried_twice(self):
        self.write("in", b"x")
        os.mkdir(self.path("folder"))
        self.write("readonly", b"keep")
        os.chmod(self.path("readonly"), stat.S_IRUSR)
        for name in ("folder", "readonly", "missing-folder/out", ""):
            with self.subTest(name=name):
                run = self.run_command("in", name)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr,
                                 report(997, f"error opening output file {name}") + PAUSE +
                                 report(997, "error opening output file (null)") +
                                 report(1010, "error opening output file (null)"))
        self.assertEqual(self.read("readonly"), b"keep")

    @posix_only
    def test_reports_never_land_in_the_input(self):
        # Standard error appended to the input: the reports of an output that
        # cannot be opened go to standard output, and nowhere when that is
        # the input too. (Windows: see windows_cli_test.py, through cmd.)
        self.write("in", TEXT.encode("cp037"))
        os.mkdir(self.path("folder"))
        failed = (report(997, "error opening output file folder") + PAUSE +
                  report(997, "error opening output file (null)") +
                  report(1010, "error opening output file (null)"))
        for both_streams, expected_stdout in ((False, failed), (True, "")):
            with self.subTest(both_streams=both_streams):
                with open(self.path("in"), "ab") as appended:
                    run = self.run_command("in", "folder", stderr=appended,
                                           stdout=appended if both_streams else subprocess.PIPE)
                self.assertEqual((run.status, run.stdout), (1, expected_stdout))
                self.assertEqual(self.read("in"), TEXT.encode("cp037"))

    @posix_only
    def test_output_that_is_standard_output_receives_only_the_data(self):
        # On the same file or pipe, the type message would overwrite the
        # first converted bytes or trail after the last; it goes to standard
        # error instead, and nowhere when standard error is that file too.
        # The text is shorter than the message, which would outlast it.
        self.write("in", "PAYROLL OK\n".encode("cp037"))
        expected = b"PAYROLL OK\n"
        message = type_message("EBCDIC")
        cases = [
            # what, output name, stdout to "out", stderr to "out", stderr text
            ("the output file is also standard output", "out", True, False, message),
            ("/dev/stdout on a file", "/dev/stdout", True, False, message),
            ("/dev/stdout on a pipe", "/dev/stdout", False, False, message),
            ("standard output and error both on the file", "/dev/stdout", True, True, ""),
        ]
        for what, output, stdout_to_file, stderr_to_file, stderr_text in cases:
            with self.subTest(what):
                if not stdout_to_file:
                    run = self.run_command("in", output)
                    self.assertEqual(run.raw_stdout, expected)
                else:
                    with open(self.path("out"), "wb") as stdout:
                        run = self.run_command("in", output, stdout=stdout,
                                               stderr=stdout if stderr_to_file else None)
                    self.assertEqual(self.read("out"), expected)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, stderr_text)

    @windows_only
    def test_output_that_is_standard_output_is_refused_by_the_share_mode(self):
        # cmd holds the file open for writing as standard output. (Wine does
        # not share-check a standard output inherited from a Unix file, so
        # the redirection must be cmd's own.)
        self.write("in", TEXT.encode("cp037"))
        program = "Z:" + PROGRAM.replace("/", "\\")
        completed = subprocess.run([WINE, "cmd", "/c", f"{program} in out > out"],
                                   cwd=self.folder, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300)
        run = Run(completed)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr,
                         report(997, "error opening output file out") + PAUSE +
                         report(997, "error opening output file (null)") +
                         report(1010, "error opening output file (null)"))
        self.assertEqual(self.read("in"), TEXT.encode("cp037"))

    @windows_only
    def test_names_that_ask_for_the_chooser_without_a_desktop(self):
        self.write("in", b"x")
        for name in ("-", "-out", "/", "/out"):
            with self.subTest(name=name):
                run = self.run_command("in", name, environment={"DISPLAY": ""})
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr, "\nno output file selection available: "
                                             "name the output file on the command line\n")
        self.assertEqual(os.listdir(self.folder), ["in"])

    @posix_only
    def test_chooser_without_a_terminal(self):
        self.write("in", b"x")
        run = subprocess.run(["setsid", PROGRAM, "in", "-"], cwd=self.folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(),
                         "\nno output file selection available: "
                         "name the output file on the command line\n")
        self.assertEqual(os.listdir(self.folder), ["in"])


# The bundled samples: beside this file when it was copied out with them
# (as for the Wine runs), else in the source tree.
EXAMPLES = next(folder for folder in (
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples"),
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
    if os.path.isdir(folder))
OPTIONS = ["--code-page=N", "--list-code-pages", "--nl", "--help", "--version", "--"]
LATIN_ONE_PAGES = [37, 273, 277, 278, 280, 284, 297, 500, 871, 1047]
HINT = ("codeturn: the input looks like EBCDIC padded with blanks: if it is, "
        "add E after the output file name\n")


def iconv(data, source, target):
    """glibc's converter, the reference for the code pages."""
    return subprocess.run(["iconv", "-f", source, "-t", target], input=data,
                          capture_output=True, check=True).stdout


class Options(CommandTest):
    def test_option_words_and_file_names(self):
        ebcdic = TEXT.encode("cp037")
        cases = [
            # what, input name, arguments
            ("-- ends the options", "--odd-name", ["--", "--odd-name", "out"]),
            ("-- after an option", "--nl", ["--code-page=037", "--", "--nl", "out"]),
            ("a lone - is a file name", "-", ["-", "out"]),
            ("one leading - is a file name", "-x", ["-x", "out"]),
        ]
        for what, name, arguments in cases:
            with self.subTest(what):
                self.write(name, ebcdic)
                run = self.run_command(*arguments)
                self.assertConverted(run, "EBCDIC")
                self.assertEqual(self.read("out"), TEXT.encode("ascii"))

    def test_an_option_after_the_file_names_is_only_warned_about(self):
        # The third word is the override word: "--record-length=80" there
        # changes nothing, and says so; a word that begins with "--" is never
        # E or A, so the padded hint may follow.
        cards = "".join(f"CARD {n}".ljust(80) for n in range(30)).encode("cp037")
        cases = [
            # what, input, third word, type, padded hint
            ("EBCDIC text", TEXT.encode("cp037"), "--nl", "EBCDIC", False),
            ("blank-padded records", cards, "--record-length=80", "ASCII", True),
            ("the end of options", TEXT.encode("cp037"), "--", "EBCDIC", False),
        ]
        for what, data, word, type_name, hint in cases:
            with self.subTest(what):
                self.write("in", data)
                self.run_command("in", "plain", "X")
                run = self.run_command("in", "out", word)
                self.assertEqual((run.status, run.stdout), (0, type_message(type_name)))
                self.assertEqual(run.stderr,
                                 f"codeturn: '{word}' is taken as the word after output_file, "
                                 "not as an option: options go before input_file\n" +
                                 (HINT if hint else ""))
                self.assertEqual(self.read("out"), self.read("plain"))

    def test_refusals_touch_no_file(self):
        cases = [
            # arguments, the line on standard error
            (["--bogus", "in", "out"], "codeturn: unknown option '--bogus'"),
            (["--nl=yes", "in", "out"], "codeturn: option '--nl=yes' takes no value"),
            (["--code-page", "037", "in", "out"],
             "codeturn: option '--code-page' needs a value, as in --code-page=037"),
            (["--code-page=x37", "in", "out"],
             "codeturn: invalid code page in '--code-page=x37': a number is expected, "
             "as in --code-page=037"),
            (["--code-page=437", "in", "out"],
             "codeturn: code page 437 is not one this build has (see --list-code-pages)"),
            (["--code-page=285", "in", "out"],
             "codeturn: code page 285 does not map one to one onto ISO-8859-1: its byte 0xA1 "
             "is U+203E, which ISO-8859-1 does not have"),
            (["--code-page=1148", "in", "out"],
             "codeturn: code page 1148 does not map one to one onto ISO-8859-1: its byte 0x9F "
             "is U+20AC, which ISO-8859-1 does not have"),
            (["--nl", "--help=me", "in", "out"], "codeturn: option '--help=me' takes no value"),
            # A number too large for any code page is still a number.
            (["--code-page=100000", "in", "out"],
             "codeturn: code page 100000 is not one this build has (see --list-code-pages)"),
            (["--code-page=00123456789012345678901", "in", "out"],
             "codeturn: code page 123456789012345678901 is not one this build has "
             "(see --list-code-pages)"),
        ]
        self.write("in", TEXT.encode("cp037"))
        self.write("out", b"precious")
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                run = self.run_command(*arguments)
                # An error: the usage goes with it to standard error, never
                # into the data that standard output may carry.
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (5, "", line + "\n" + USAGE))
                self.assertEqual(self.read("out"), b"precious")
                self.assertEqual(sorted(os.listdir(self.folder)), ["in", "out"])

    def test_too_few_arguments_after_the_options(self):
        for arguments in (["--nl"], ["--nl", "in"], ["--"], ["--", "in"],
                          ["--code-page=037", "--", "in"]):
            with self.subTest(arguments=arguments):
                run = self.run_command(*arguments)
                self.assertEqual((run.status, run.stdout, run.stderr), (5, USAGE, ""))
                self.assertEqual(os.listdir(self.folder), [])

    def test_information_options_end_the_run(self):
        self.write("in", b"x")
        for arguments in (["--help"], ["--help", "in", "out"], ["--version"],
                          ["--list-code-pages"], ["--nl", "--version", "in", "out"]):
            with self.subTest(arguments=arguments):
                run = self.run_command(*arguments)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertEqual(os.listdir(self.folder), ["in"])
        help_text = self.run_command("--help").stdout
        self.assertTrue(help_text.startswith(
            "Usage: codeturn [OPTION]... input_file output_file [EA]\n"))
        for option in OPTIONS:
            self.assertRegex(help_text, rf"\n  {re.escape(option)} ")
        version = self.run_command("--version").stdout
        self.assertRegex(version, r"^codeturn \d+\.\d+\.\d+\n")
        self.assertIn("GPLv3+", version)
        listed = self.run_command("--list-code-pages").stdout.splitlines()
        self.assertEqual(listed, [f"{n:03d}".ljust(6) + f"IBM{n:03d}" for n in LATIN_ONE_PAGES])


    @posix_only
    def test_information_that_cannot_be_written_is_a_failure(self):
        # Asked for and not delivered: never status 0, whether standard
        # output is full or was closed (the null device then holds its place).
        for option in ("--help", "--version", "--list-code-pages"):
            for where in ("full", "closed"):
                with self.subTest(option=option, where=where):
                    with open("/dev/full", "w") as full:
                        completed = subprocess.run(
                            [PROGRAM, option], stdout=full, stderr=subprocess.PIPE,
                            preexec_fn=(lambda: os.close(1)) if where == "closed" else None,
                            timeout=60)
                    self.assertEqual((completed.returncode, completed.stderr),
                                     (4, b"codeturn: error writing standard output\n"))

class CodePages(CommandTest):
    def test_each_page_converts_as_iconv_both_ways(self):
        # Every byte value, then text with the characters where pages differ.
        text = "Hello [World] | 45\u00a2 {caf\u00e9} ~ \\ ^ @ # $ \u00a3 \u00a7 !\n" * 20
        for number in LATIN_ONE_PAGES:
            with self.subTest(page=number):
                name = f"IBM{number:03d}"
                ebcdic = bytes(range(256)) + iconv(text.encode("latin-1"), "ISO-8859-1", name)
                self.write("in", ebcdic)
                self.assertConverted(
                    self.run_command(f"--code-page={number}", "in", "latin1", "E"), "EBCDIC")
                self.assertEqual(self.read("latin1"), iconv(ebcdic, name, "ISO-8859-1"))
                self.assertConverted(
                    self.run_command(f"--code-page={number:05d}", "latin1", "back", "A"),
                    "ASCII")
                self.assertEqual(self.read("back"), ebcdic)

    def test_detection_is_that_of_the_built_in_tables(self):
        # Letters and digits are high bytes in every page: the same decision.
        self.write("in", TEXT.encode("cp037"))
        self.assertConverted(self.run_command("--code-page=1047", "in", "out"), "EBCDIC")
        self.write("in", TEXT.encode("ascii"))
        self.assertConverted(self.run_command("--code-page=1047", "in", "out"), "ASCII")
        self.assertEqual(self.read("out"), iconv(TEXT.encode("ascii"), "ISO-8859-1", "IBM1047"))


class NlAsLineFeed(CommandTest):
    def test_nl_and_lf_trade_places(self):
        lines = "first line\nsecond line\n"
        cases = [
            # what, options, EBCDIC bytes, ASCII bytes
            ("code page 1047", ["--code-page=1047"],
             iconv(lines.encode(), "ISO-8859-1", "IBM1047").replace(b"\x25", b"\x15"),
             lines.encode()),
            ("built-in tables", [], lines.encode("cp037").replace(b"\x25", b"\x15"),
             lines.encode()),
            ("EBCDIC LF becomes NEL", ["--code-page=037"], b"\xc1\x25\xc2\x15",
             b"A\x85B\n"),
            ("built-in EBCDIC LF becomes NEL", [], b"\xc1\x25\xc2\x15", b"A\x85B\n"),
        ]
        for what, options, ebcdic, ascii in cases:
            with self.subTest(what):
                self.write("in", ebcdic)
                self.assertConverted(self.run_command(*options, "--nl", "in", "out", "E"),
                                     "EBCDIC")
                self.assertEqual(self.read("out"), ascii)
                self.assertConverted(self.run_command(*options, "--nl", "out", "back", "A"),
                                     "ASCII")
                self.assertEqual(self.read("back"), ebcdic)

    def test_every_byte_survives_a_round_trip_as_without_nl(self):
        data = bytes(range(256)) * 3
        self.write("in", data)
        for options in ([], ["--code-page=500"]):
            with self.subTest(options=options):
                self.assertConverted(self.run_command(*options, "--nl", "in", "e", "A"), "ASCII")
                self.assertConverted(self.run_command(*options, "--nl", "e", "back", "E"),
                                     "EBCDIC")
                expected = data if options else data.replace(b"\x0e", b"\x1e")
                self.assertEqual(self.read("back"), expected)


class PaddedEbcdicHint(CommandTest):
    def test_hint_for_blank_padded_records_only(self):
        cards = "".join(line.ljust(80) for line in (
            "       IDENTIFICATION DIVISION.", "       PROGRAM-ID. PAYROLL.",
            "      * blank-padded card images", "       PROCEDURE DIVISION.")) * 20
        cases = [
            # what, input, extra arguments, hint shown, reported type
            ("blank-padded EBCDIC", cards.encode("cp037"), [], True, "ASCII"),
            ("ASCII text", TEXT.encode("ascii"), [], False, "ASCII"),
            ("blank-padded ASCII", cards.encode("ascii"), [], False, "ASCII"),
            ("EBCDIC text", TEXT.encode("cp037"), [], False, "EBCDIC"),
            ("override A", cards.encode("cp037"), ["A"], False, "ASCII"),
            ("override E", cards.encode("cp037"), ["E"], False, "EBCDIC"),
            # A word that forces nothing leaves the decision to detection.
            ("override word that keeps detection", cards.encode("cp037"), ["X"], True,
             "ASCII"),
            ("empty override word", cards.encode("cp037"), [""], True, "ASCII"),
        ]
        for what, data, extra, hint, type_name in cases:
            with self.subTest(what):
                self.write("in", data)
                run = self.run_command("in", "out", *extra)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, HINT if hint else "")
                self.assertEqual(run.stdout, type_message(type_name))
                if type_name == "EBCDIC":
                    self.assertEqual(self.read("out"), data.decode("cp037").encode("latin-1"))
        # The hint changes no byte: the output is that of the override A.
        self.write("in", cards.encode("cp037"))
        self.run_command("in", "hinted")
        self.run_command("in", "forced", "A")
        self.assertEqual(self.read("hinted"), self.read("forced"))

    @posix_only
    def test_no_hint_on_the_output_itself(self):
        self.write("in", "".join(f"CARD {n}".ljust(80) for n in range(30)).encode("cp037"))
        with open(self.path("out"), "wb") as stdout:
            run = self.run_command("in", "/dev/stdout", stdout=stdout, stderr=stdout)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(self.read("out")), 30 * 80)


class Examples(CommandTest):
    def test_bundled_samples_convert_to_their_expected_files(self):
        cases = [
            # sample, options, expected file
            ("PAY.DAT", [], "PAY.expected.txt"),
            ("ORDERS.DAT", ["--code-page=037"], "ORDERS.expected.txt"),
            ("NOTES.ZOS", ["--code-page=1047", "--nl"], "NOTES.expected.txt"),
        ]
        for sample, options, expected in cases:
            with self.subTest(sample):
                with open(os.path.join(EXAMPLES, sample), "rb") as file:
                    self.write("sample", file.read())
                run = self.run_command(*options, "sample", "out", "E")
                self.assertConverted(run, "EBCDIC")
                with open(os.path.join(EXAMPLES, expected), "rb") as file:
                    self.assertEqual(self.read("out"), file.read())


def refused_output(name):
    """What a run without a terminal says when name cannot be the output."""
    return (report(997, f"error opening output file {name}") + PAUSE +
            report(997, "error opening output file (null)") +
            report(1010, "error opening output file (null)"))


class LimitedRuns(CommandTest):
    """Runs that fail their test when the program hangs, instead of waiting."""
    PATIENCE = 30

    def start(self, *arguments, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen([PROGRAM, *arguments], cwd=self.folder, **options)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def finish(self, process):
        try:
            stdout, stderr = process.communicate(timeout=self.PATIENCE)
        except subprocess.TimeoutExpired:
            self.stop(process)
            self.fail(f"the program was still running after {self.PATIENCE} s")
        return process.returncode, stdout, (stderr or b"").decode("latin-1")

    def run_limited(self, *arguments, **options):
        return self.finish(self.start(*arguments, **options))


@posix_only
class DanglingLinkOutput(LimitedRuns):
    def test_link_to_nothing_creates_its_target_or_takes_the_usual_failure(self):
        data = TEXT.encode("cp037")
        cases = [
            # what, link text, file created, status
            ("to a new file beside it", "new.txt", "new.txt", 0),
            ("to a new file in a folder", "sub/new.txt", "sub/new.txt", 0),
            ("into a missing folder", "missing/new.txt", None, 1),
        ]
        os.mkdir(self.path("sub"))
        for number, (what, target, created, status) in enumerate(cases):
            with self.subTest(what):
                self.write("in", data)
                link = f"link{number}"
                os.symlink(target, self.path(link))
                code, stdout, stderr = self.run_limited("in", link)
                self.assertEqual(code, status)
                if created is not None:
                    self.assertEqual((stdout, stderr), (type_message("EBCDIC").encode(), ""))
                    self.assertEqual(self.read(created), TEXT.encode("ascii"))
                    os.remove(self.path(created))
                else:
                    self.assertEqual(stderr, refused_output(link))
                    self.assertFalse(os.path.exists(self.path("missing")))
                self.assertTrue(os.path.islink(self.path(link)))
                self.assertEqual(self.read("in"), data)


@posix_only
class SameFileThroughAnotherMount(LimitedRuns):
    """One file seen through an overlay or a FUSE bind has another device
    number: it must still be refused as the output of its own input."""

    def setUp(self):
        super().setUp()
        self.mounts = []
        for name in ("lower", "upper", "work", "merged", "bound"):
            os.mkdir(self.path(name))
        self.original = TEXT.encode("cp037")
        self.write("lower/in", self.original)

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", mount], check=False, timeout=60)
        super().tearDown()

    def mount(self, command):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        if shutil.which(command[0]) is None:
            self.skipTest(f"{command[0]} is not installed")
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            self.skipTest(f"{' '.join(command)} refused: {done.stderr.strip()}")
        self.mounts.append(command[-1])

    def check_refused_both_ways(self, view):
        for input_name, output_name in ((f"{view}/in", "lower/in"),
                                        ("lower/in", f"{view}/in")):
            with self.subTest(input=input_name, output=output_name):
                code, stdout, stderr = self.run_limited(input_name, output_name)
                self.assertEqual((code, stdout), (1, b""))
                self.assertEqual(stderr, refused_output(output_name))
                self.assertEqual(self.read("lower/in"), self.original)
                self.assertEqual(self.read(f"{view}/in"), self.original)

    def check_message_stays_out_of_the_input(self, view):
        # Standard output appended to the input, seen through the other view.
        for input_name, appended in ((f"{view}/in", "lower/in"), ("lower/in", f"{view}/in")):
            with self.subTest(input=input_name, standard_output=appended):
                with open(self.path(appended), "ab") as stdout:
                    code, _, stderr = self.run_limited(input_name, "out", stdout=stdout)
                self.assertEqual((code, stderr), (0, type_message("EBCDIC")))
                self.assertEqual(self.read("lower/in"), self.original)
                self.assertEqual(self.read("out"), TEXT.encode("ascii"))

    def test_overlay_view(self):
        self.mount(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={self.path('lower')},upperdir={self.path('upper')},"
                    f"workdir={self.path('work')}", self.path("merged")])
        self.check_refused_both_ways("merged")
        self.check_message_stays_out_of_the_input("merged")

    def test_fuse_bind_view(self):
        self.mount(["bindfs", self.path("lower"), self.path("bound")])
        self.check_refused_both_ways("bound")
        self.check_message_stays_out_of_the_input("bound")


@posix_only
class StreamOutput(LimitedRuns):
    """A pipe, FIFO or device output is only written: the program is never a
    reader of its own output."""
    BIG = (TEXT * 400).encode("ascii")  # far more than a pipe holds

    def test_reader_that_leaves_fails_the_write(self):
        self.write("in", self.BIG)
        cases = ["standard output piped to a reader", "FIFO"]
        for what in cases:
            with self.subTest(what):
                if what == "FIFO":
                    name = "fifo"
                    os.mkfifo(self.path(name))
                    process = self.start("in", name, stdout=subprocess.DEVNULL)
                    reader = os.open(self.path(name), os.O_RDONLY | os.O_NONBLOCK)
                else:
                    name = "/dev/stdout"
                    process = self.start("in", name)
                    reader = os.dup(process.stdout.fileno())
                    process.stdout.close()
                # Like head -c 10: a few bytes, then the reader is gone.
                self.assertEqual(len(read_fifo(reader, 10)), 10)
                os.close(reader)
                code, _, stderr = self.finish(process)
                self.assertEqual(code, 4)
                self.assertTrue(stderr.endswith(report(1040, f"error writing output file {name}")),
                                stderr)

    def test_fifo_output_waits_for_its_reader(self):
        self.write("in", TEXT.encode("ascii"))
        os.mkfifo(self.path("fifo"))
        process = self.start("in", "fifo")
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "the run ended before anyone read its output")
        reader = os.open(self.path("fifo"), os.O_RDONLY | os.O_NONBLOCK)
        received = read_fifo(reader)
        os.close(reader)
        code, stdout, stderr = self.finish(process)
        self.assertEqual((code, stdout, stderr), (0, type_message("ASCII").encode(), ""))
        self.assertEqual(received, TEXT.encode("cp037"))


@posix_only
class FileSizeLimit(LimitedRuns):
    def test_limit_fails_the_write_and_keeps_what_was_written(self):
        limit = 100 * 1024  # between the first and the second block
        data = random_bytes(3 * 61440, 3)
        self.write("in", data)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.assertEqual(self.run_limited("in", "whole", "A")[0], 0)
        code, stdout, stderr = self.run_limited("in", "out", "A", preexec_fn=limited)
        self.assertEqual(code, 4)
        self.assertEqual(stdout, type_message("ASCII").encode())
        self.assertEqual(stderr, report(1040, "error writing output file out"))
        self.assertEqual(self.read("out"), self.read("whole")[:limit])


@posix_only
class ClosedStandardDescriptors(LimitedRuns):
    """Started with a standard descriptor closed, the program's own files
    must not take its number."""

    def test_closed_descriptors_hold_the_null_device(self):
        data = TEXT.encode("cp037")
        for closed in ((0,), (1,), (2,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                if os.path.exists(self.path("fifo")):
                    os.remove(self.path("fifo"))
                os.mkfifo(self.path("fifo"))

                def close_them():
                    for fd in closed:
                        os.close(fd)

                process = self.start("fifo", "out", preexec_fn=close_them)
                with open_fifo_writer(self.path("fifo")) as writer:
                    # Both files are open once the program waits for input.
                    targets = self.wait_for_open(process.pid, self.path("out"))
                    for fd in closed:
                        self.assertEqual(targets.get(fd), "/dev/null", f"descriptor {fd}")
                    writer.write(data)
                code, _, _ = self.finish(process)
                self.assertEqual(code, 0)
                self.assertEqual(self.read("out"), TEXT.encode("ascii"))

    def wait_for_open(self, pid, name):
        deadline = time.monotonic() + self.PATIENCE
        while time.monotonic() < deadline:
            targets = {}
            for entry in os.listdir(f"/proc/{pid}/fd"):
                try:
                    targets[int(entry)] = os.readlink(f"/proc/{pid}/fd/{entry}")
                except OSError:
                    pass
            if name in targets.values():
                return targets
            time.sleep(0.02)
        self.fail(f"the program never opened {name}")


@posix_only
class MemoryPressure(LimitedRuns):
    """Under an address-space limit, whatever its size, the run ends with
    its own report, never by an abort."""

    def test_no_limit_ends_the_run_by_an_abort(self):
        self.write("in", b"x")
        # The folder is missing, so the run must find that out and report it;
        # the name is long so that holding it would need memory of its own.
        output = "a-missing-folder-with-a-long-name/and-a-long-file-name.out"

        def run(limit):
            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            return self.run_limited("in", output, preexec_fn=limited)

        # The smallest limit under which the program gets as far as its
        # report, to the nearest 64 KiB.
        low, high = 1 << 20, 256 << 20
        if run(high)[0] != 1:
            self.skipTest("the program does not run under an address-space limit "
                          "(a sanitizer build?)")
        while high - low > 64 << 10:
            middle = (low + high) // 2
            if run(middle)[0] == 1:
                high = middle
            else:
                low = middle
        statuses = set()
        for limit in range(max(low - (256 << 10), 1 << 20), high + (1 << 20), 16 << 10):
            code, _, stderr = run(limit)
            statuses.add(code)
            self.assertNotEqual(code, -signal.SIGABRT, f"aborted under a limit of {limit}")
            if "Generic7.cpp" in stderr:
                self.assertEqual((code, stderr), (1, refused_output(output)))
        self.assertIn(1, statuses)


@unittest.skipIf(WINDOWS, "POSIX only")
class TypeMessageDestination(CommandTest):
    """The type message on standard streams that are files, pipes or devices:
    it never lands in the input, never among the converted bytes, and a
    message nobody can read never fails a complete run."""

    def stream(self, target):
        """A standard stream for the command: captured, or one of these."""
        if target == "captured":
            return subprocess.PIPE
        if target == "gone":  # a pipe whose reader has already quit
            reader, writer = os.pipe()
            os.close(reader)
            stream = os.fdopen(writer, "wb")
        elif target == "null":
            stream = open(os.devnull, "wb")
        else:  # appended to one of the run's files
            stream = open(self.path(target), "ab")
        self.addCleanup(stream.close)
        return stream

    def test_message_goes_where_it_is_not_data(self):
        text = TEXT * 100  # several blocks
        original = text.encode("cp037")
        message = type_message("EBCDIC")
        cases = [
            # what, output name, standard output, standard error, what
            # standard error shows when captured
            ("/dev/null as the output and as standard output", "/dev/null", "null",
             "captured", ""),
            ("standard output appended to the input", "out", "in", "captured", message),
            ("standard output and error appended to the input", "out", "in", "in", None),
            ("standard output the input, standard error the output", "/dev/stderr", "in",
             "out", None),
            ("standard output a pipe whose reader has gone", "out", "gone", "captured", ""),
            ("standard output the output, standard error a pipe whose reader has gone",
             "/dev/stdout", "out", "gone", None),
        ]
        for what, output, stdout, stderr, stderr_text in cases:
            with self.subTest(what):
                self.write("in", original)
                self.write("out", b"")
                run = self.run_command("in", output, stdout=self.stream(stdout),
                                       stderr=self.stream(stderr))
                self.assertEqual(run.status, 0)
                self.assertEqual(self.read("in"), original)
                if output != "/dev/null":
                    self.assertEqual(self.read("out"), text.encode("ascii"))
                if stderr_text is not None:
                    self.assertEqual(run.stderr, stderr_text)

    def test_hint_stays_out_of_the_input(self):
        # The hint for blank-padded EBCDIC is text on standard error too.
        original = "".join(f"CARD {n}".ljust(80) for n in range(30)).encode("cp037")
        self.write("in", original)
        run = self.run_command("in", "out", stderr=self.stream("in"))
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stdout, type_message("ASCII"))
        self.assertEqual(self.read("in"), original)


@unittest.skipUnless(os.environ.get("CODETURN_LARGE") == "1" and not WINDOWS,
                     "set CODETURN_LARGE=1")
class Large(CommandTest):
    def test_sparse_file_beyond_4_gib(self):
        size = (1 << 32) + 3 * BLOCK + 123
        # The input is sparse, the output is not: it needs its full size.
        disk = os.statvfs(self.folder)
        free = disk.f_bavail * disk.f_frsize
        if free < size + (256 << 20):
            self.skipTest(f"needs {size + (256 << 20)} bytes free here, has {free}")
        samples = {0: b"HELLO", 1 << 31: b"WORLD", (1 << 32) - 2: b"EDGE",
                   size - 5: b"FINAL"}
        with open(self.path("in"), "wb") as file:
            file.truncate(size)
            for offset, text in samples.items():
                file.seek(offset)
                file.write(text)
        run = self.run_command("in", "out", "A")
        self.assertConverted(run, "ASCII")
        self.assertEqual(os.path.getsize(self.path("out")), size)
        with open(self.path("out"), "rb") as file:
            for offset, text in samples.items():
                file.seek(offset)
                self.assertEqual(file.read(len(text)), text.decode().encode("cp037"))
            file.seek(100)
            self.assertEqual(file.read(10), b"\0" * 10)


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
