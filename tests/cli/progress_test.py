#!/usr/bin/env python3
"""The status line of a long conversion: shown on a terminal, erased before
anything else, and never anywhere else.

Each run lasts a few seconds: the test reads the output FIFO slowly, or
writes the input FIFO slowly, while the command's standard error is a
pseudo-terminal or a pipe.

Usage: progress_test.py PROGRAM [FAULT_LIBRARY] [--wine WINE] [-- unittest options]

With --wine, PROGRAM is the Windows exe and runs under WINE; only the pipe
case runs there, since Wine draws its console on a terminal in its own way.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

from folder_test import WINE_NOISE, FolderTest

PROGRAM = None
FAULT_LIBRARY = None
WINE = None
CHUNK = 64 * 1024
PAUSE = 0.04  # between chunks: about 1.6 MiB/s
SIZE = 4 * 1024 * 1024  # about two and a half seconds
TEXT = (b"PAYROLL 2026 Smith, John    0001250.00\n" * (SIZE // 39 + 1))[:SIZE]
EBCDIC = TEXT.decode("ascii").encode("cp037")

# Text as 80-byte records, for the record options' own loop: twice as many
# bytes, since the lines that come out are half as long.
RECORD = "PAYROLL 2026 Smith, John    0001250.00"
RECORDS = RECORD.ljust(80).encode("cp037") * (2 * SIZE // 80 + 1)
RECORD_LINES = (RECORD + "\n").encode("ascii") * (2 * SIZE // 80 + 1)

SIZE_PART = r"[0-9.]+ (B|KiB|MiB)"
UNKNOWN_SIZE = re.compile(rf"  {SIZE_PART}, {SIZE_PART}/s")


def known_size(total):
    """The line for an input of this size: share done and time left too."""
    return re.compile(rf"  {SIZE_PART} of {re.escape(total)} \(\d+%\), {SIZE_PART}/s, "
                      r"\d+:\d\d left")


def screen(shown, cut=None):
    """The rows a terminal shows after these bytes: a carriage return goes to
    the row's start, a backspace one column left, a character overwrites.
    cut=(position, width): at that byte the window narrows to width columns,
    as xterm does it, cutting the rows; a character after it in the last
    column, where it would wrap, fails the test."""
    rows, column = [""], 0
    for index, byte in enumerate(shown.decode("latin-1")):
        if cut and index == cut[0]:
            rows = [row[:cut[1]] for row in rows]
            column = min(column, cut[1] - 1)
        if byte == "\n":
            rows.append("")
            column = 0
        elif byte == "\r":
            column = 0
        elif byte == "\b":
            column = max(column - 1, 0)
        else:
            if cut and index >= cut[0] and column >= cut[1] - 1:
                raise AssertionError(f"{byte!r} in the last column: {shown[index - 60:]!r}")
            row = rows[-1].ljust(column)
            rows[-1] = row[:column] + byte + row[column + 1:]
            column += 1
    return [row.rstrip(" ") for row in rows]


# The type message waits in standard output's buffer until the run ends, so
# a run that a signal ends never shows it, line or no line.
ROW_AS_IT_WAS = (["", ""], ["", "input type is EBCDIC"])


def drawn_lines(shown):
    """The status lines as drawn: the text that each run of backspaces takes
    the cursor back over, without the blanks that cover an older line."""
    lines = []
    for match in re.finditer(rb"\x08+", shown):
        text = shown[match.start() - len(match.group()):match.start()].rstrip(b" ")
        if text:
            lines.append(text)
    return lines


def set_width(terminal, columns):
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def stopped(pid):
    """Whether the process is stopped, waiting for SIGCONT."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "T":
                return True
        time.sleep(0.01)
    return False


def read_slowly(path, received):
    with open(path, "rb") as fifo:
        while chunk := fifo.read(CHUNK):
            received.append(chunk)
            time.sleep(PAUSE)


def write_slowly(path, data):
    try:
        with open(path, "wb") as fifo:
            for start in range(0, len(data), CHUNK):
                fifo.write(data[start:start + CHUNK])
                fifo.flush()
                time.sleep(PAUSE)
    except BrokenPipeError:
        pass  # the command stopped reading, as a failed read makes it


class SlowRun(FolderTest):
    def run_slowly(self, arguments, slow_input=None, slow_output=None, terminal=True,
                   environment=None, during=None, columns=None):
        """Runs the command with its standard output and error on a new
        pseudo-terminal (or a pipe), with the FIFOs of these names as its slow
        input or output; returns the status, what the terminal or pipe
        received, and the bytes that came out of the output FIFO. during, if
        given, is called with the process, the terminal and what it showed so
        far, whenever more came; columns sets the terminal's width."""
        received = []
        helpers = []
        if slow_output:
            os.mkfifo(self.path(slow_output))
            helpers.append(threading.Thread(target=read_slowly,
                                            args=(self.path(slow_output), received),
                                            daemon=True))
        if slow_input:
            os.mkfifo(self.path(slow_input))
            helpers.append(threading.Thread(target=write_slowly,
                                            args=(self.path(slow_input), EBCDIC), daemon=True))
        env = dict(os.environ, **(environment or {}))
        if terminal:
            master, slave = pty.openpty()
            if columns:
                set_width(master, columns)
            streams = {"stdout": slave, "stderr": slave}
        else:
            streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        command = [WINE, PROGRAM] if WINE else [PROGRAM]
        # A process group of its own, in the test's session: a stop signal
        # stops it, as a shell's job is stopped.
        process = subprocess.Popen([*command, *arguments], cwd=self.folder, env=env,
                                   stdin=subprocess.DEVNULL, process_group=0, **streams)
        for helper in helpers:
            helper.start()
        deadline = time.monotonic() + 60
        if terminal:
            os.close(slave)
            shown = b""
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if not ready:
                    continue
                try:
                    data = os.read(master, 4096)
                except OSError:  # the command is gone and the terminal with it
                    data = b""
                if not data:
                    break
                shown += data
                if during:
                    during(process, master, shown)
            os.close(master)
        else:
            stdout, stderr = process.communicate(timeout=60)
            shown = WINE_NOISE.sub("", stderr.decode("latin-1")).encode("latin-1")
            line_end = b"\r\n" if WINE else b"\n"
            self.assertEqual(stdout, line_end + b"input type is EBCDIC")
        try:
            status = process.wait(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            process.kill()
            raise AssertionError(f"the command did not end; it showed {shown!r}")
        for helper in helpers:
            helper.join(timeout=10)
            self.assertFalse(helper.is_alive(), "the command never opened or drained a FIFO")
        return status, shown, b"".join(received)

    def setUp(self):
        if WINE and self._testMethodName != "test_nothing_on_a_pipe_or_without_the_option":
            self.skipTest("on a terminal: POSIX only")
        super().setUp()

    def test_line_on_a_terminal_erased_at_the_end(self):
        # A file's size is known: the share done and the time left show too.
        self.write("file", EBCDIC)
        self.write("records", RECORDS)
        cases = [
            ("known size", ["file", "out1", "E"], {"slow_output": "out1"}, known_size("4.0 MiB"),
             TEXT),
            ("unknown size", ["in2", "out2", "E"], {"slow_input": "in2"}, UNKNOWN_SIZE, TEXT),
            ("records", ["--record-length=80", "records", "out3", "E"], {"slow_output": "out3"},
             known_size("8.0 MiB"), RECORD_LINES),
        ]
        for name, arguments, slow, pattern, expected in cases:
            with self.subTest(name):
                status, shown, output = self.run_slowly(arguments, **slow)
                self.assertEqual(status, 0)
                lines = drawn_lines(shown)
                # A few redraws a second, for about two seconds after the first.
                self.assertGreaterEqual(len(lines), 4, shown)
                for line in lines:
                    self.assertRegex(line.decode("ascii"), pattern)
                    self.assertLessEqual(len(line), 80 - 22)
                # The line follows the type message on its row, and is gone at
                # the end: the screen is what it is without the line.
                self.assertEqual(screen(shown), ["", "input type is EBCDIC"])
                converted = output if "slow_output" in slow else self.read(arguments[-2])
                self.assertEqual(converted, expected)

    def test_line_erased_before_a_report(self):
        if FAULT_LIBRARY is None:
            self.skipTest("no fault library")
        # The read fails after 3 MiB: the report and the type message end the
        # screen as they do without the line.
        faults = {"LD_PRELOAD": FAULT_LIBRARY, "ASAN_OPTIONS": "verify_asan_link_order=0",
                  "FAULT_READ_EIO_AFTER": str(3 << 20)}
        # The plain loop and the record options' loop each erase it.
        for mode in ([], ["--record-length=80"]):
            with self.subTest(mode=mode):
                screens = []
                for option in ([], ["--no-progress"]):
                    status, shown, _ = self.run_slowly([*option, *mode, "in", "out", "E"],
                                                       slow_input="in", environment=faults)
                    self.assertEqual(status, 4)
                    self.assertEqual(drawn_lines(shown) != [], option == [], shown)
                    screens.append(screen(shown))
                    os.remove(self.path("in"))
                self.assertEqual(screens[0], screens[1])
                self.assertIn("error reading input file in", screens[0])

    def test_line_erased_when_a_signal_ends_the_run(self):
        # Ctrl+C, a hang-up, kill: the row is as it was, and the run ends by
        # the signal, as it would without the line.
        self.write("file", EBCDIC)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                sent = []

                def interrupt(process, terminal, shown):
                    if not sent and drawn_lines(shown):
                        process.send_signal(number)
                        sent.append(shown)

                output = f"out-{number.name}"
                status, shown, received = self.run_slowly(["file", output, "E"],
                                                          slow_output=output, during=interrupt)
                self.assertEqual(status, -number)
                self.assertTrue(sent, shown)
                self.assertIn(screen(shown), ROW_AS_IT_WAS)
                self.assertTrue(TEXT.startswith(received))

    def test_line_erased_at_a_stop_and_drawn_again_after(self):
        # Ctrl+Z: the shell's prompt must find the row as it was; after fg,
        # the line comes back, and the run ends as usual.
        self.write("file", EBCDIC)
        steps = []

        def stop_and_continue(process, terminal, shown):
            if not steps and drawn_lines(shown):
                process.send_signal(signal.SIGTSTP)
                self.assertTrue(stopped(process.pid))
                time.sleep(0.3)  # anything still on its way arrives
                while select.select([terminal], [], [], 0)[0]:
                    shown += os.read(terminal, 4096)
                steps.append(shown)
                process.send_signal(signal.SIGCONT)

        status, shown, received = self.run_slowly(["file", "out", "E"], slow_output="out",
                                                  during=stop_and_continue)
        self.assertEqual(status, 0)
        self.assertEqual(received, TEXT)
        at_stop = steps[0]
        self.assertIn(screen(at_stop), ROW_AS_IT_WAS, at_stop)
        self.assertTrue(drawn_lines(shown[len(at_stop):]), "not drawn again after the stop")
        self.assertEqual(screen(shown), ["", "input type is EBCDIC"])

    def test_line_keeps_to_a_window_that_changes(self):
        # Narrower: every line drawn after the change fits the new width,
        # with the type message before it and the last column free.
        self.write("file", EBCDIC)
        resized = []

        def narrow(process, terminal, shown):
            if not resized and drawn_lines(shown):
                set_width(terminal, 40)
                process.send_signal(signal.SIGWINCH)
                resized.append(len(shown))

        status, shown, received = self.run_slowly(["file", "out", "E"], slow_output="out",
                                                  during=narrow, columns=100)
        self.assertEqual(status, 0)
        self.assertEqual(received, TEXT)
        self.assertTrue(any(len(line) > 40 - 22 for line in drawn_lines(shown[:resized[0]])))
        self.assertGreaterEqual(len(drawn_lines(shown[resized[0]:])), 2, shown)
        # A draw on its way at the change may still be wide; after it, the
        # lines keep to the new width, and the row ends as it was.
        cut = resized[0]
        first = re.search(rb"\x08+", shown[cut:])
        if len(shown[cut:cut + first.start()].rstrip(b" ")) > 40 - 22:
            cut += first.end()
        rows = screen(shown, cut=(cut, 40))
        # No row piles up; only the last columns, where the line never goes
        # again, may keep what the cut left of the wide line.
        self.assertEqual(len(rows), 2, rows)
        self.assertEqual(rows[1][:40 - 2].rstrip(), "input type is EBCDIC")

    def test_nothing_on_a_pipe_or_without_the_option(self):
        self.write("file", EBCDIC)
        status, shown, output = self.run_slowly(["file", "out1", "E"], slow_output="out1",
                                                terminal=False)
        self.assertEqual((status, shown), (0, b""))
        self.assertEqual(output, TEXT)
        if WINE:
            return
        status, shown, output = self.run_slowly(["--no-progress", "file", "out2", "E"],
                                                slow_output="out2")
        self.assertEqual((status, shown), (0, b"\r\ninput type is EBCDIC"))
        self.assertEqual(output, TEXT)


if __name__ == "__main__":
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("fault_library", nargs="?")
    parser.add_argument("--wine")
    parsed = parser.parse_args(own)
    PROGRAM = os.path.abspath(parsed.program)
    FAULT_LIBRARY = os.path.abspath(parsed.fault_library) if parsed.fault_library else None
    WINE = parsed.wine
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
