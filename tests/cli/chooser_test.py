#!/usr/bin/env python3
"""The output chooser, the existing-file prompt and the pause after a failed
attempt, driven through a pseudo-terminal as a user at a terminal drives them.

Usage: chooser_test.py PROGRAM [-- unittest options]
"""
import os
import pty
import select
import signal
import sys
import termios
import time
import unittest

from folder_test import FolderTest

PROGRAM = None
TITLE = b"Output File Selection"
FIELD = b"File name: "
PROMPT_END = b"Enter a Y, Q, or A "
PAUSE = b"hit return to choose new output file"
TEXT = b"HELLO FROM THE TERMINAL\n"
EBCDIC = TEXT.decode("ascii").encode("cp037")

ESCAPE, CTRL_C, CTRL_D, CTRL_U, ENTER = b"\x1b", b"\x03", b"\x04", b"\x15", b"\r"


class Terminal:
    """The command on a terminal of its own: what it shows and what we type."""

    def __init__(self, arguments, folder):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.environ["TERM"] = "xterm"
            os.execv(PROGRAM, [PROGRAM, *arguments])
        self.shown = b""
        self.seen = 0  # how much of the screen output expect has consumed

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            raise EOFError
        self.shown += data
        return True

    def expect(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.shown[self.seen:]:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{text!r} not shown; screen: {self.shown!r}")
            try:
                self._read(remaining)
            except EOFError:
                raise AssertionError(f"{text!r} not shown before the end: {self.shown!r}")
        self.seen = self.shown.index(text, self.seen) + len(text)

    def settle(self, seconds):
        """Collects whatever the program shows within the next seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(deadline - time.monotonic())

    def type(self, keys):
        os.write(self.fd, keys)

    def press(self, key, timeout=10):
        """One key at the prompt, once the terminal is in raw mode: a key
        typed ahead of the prompt is thrown away, on purpose."""
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise AssertionError(f"the prompt never read a key: {self.shown!r}")
            time.sleep(0.01)
        os.write(self.fd, key)

    def finish(self, timeout=10):
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self._read(deadline - time.monotonic())
        except EOFError:
            pass
        # The terminal closes a moment before the process can be collected.
        while True:
            finished, status = os.waitpid(self.pid, os.WNOHANG)
            if finished != 0:
                break
            if time.monotonic() > deadline:
                _reap(self.pid)
                raise AssertionError(f"still running after {timeout} s: {self.shown!r}")
            time.sleep(0.01)
        self.pid = 0
        try:  # the terminal's settings as the program left them
            self.final_modes = termios.tcgetattr(self.fd)[3]
        except termios.error:
            self.final_modes = None
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class ChooserTest(FolderTest):
    def setUp(self):
        super().setUp()
        self.write("in.txt", TEXT)

    def start(self, output="-"):
        terminal = Terminal(["in.txt", output], self.folder)
        self.addCleanup(lambda: terminal.pid and _reap(terminal.pid))
        return terminal


def _reap(pid):
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class Chooser(ChooserTest):
    def test_new_name_is_created(self):
        terminal = self.start()
        terminal.expect(TITLE)
        terminal.expect(b"[x] All Files (*.*)")
        terminal.expect(FIELD)
        terminal.type(b"new.txt" + ENTER)
        terminal.expect(b"input type is ASCII")
        self.assertEqual(terminal.finish(), 0)
        self.assertNotIn(PROMPT_END, terminal.shown)
        self.assertEqual(self.read("new.txt"), EBCDIC)

    def test_tab_completes_a_file_name(self):
        self.write("existing-long-name.out", b"old")
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"existing-lo\t")
        terminal.expect(b"existing-long-name.out")
        terminal.type(ENTER)
        terminal.expect(PROMPT_END)
        terminal.press(b"y")
        self.assertEqual(terminal.finish(), 0)
        self.assertEqual(self.read("existing-long-name.out"), EBCDIC)

    def test_cancel_shows_the_chooser_again(self):
        for number, cancel in enumerate((ESCAPE, CTRL_D)):
            chosen = f"chosen{number}.txt"
            with self.subTest(cancel=cancel):
                terminal = self.start()
                terminal.expect(FIELD)
                terminal.type(b"abandoned" + cancel)
                terminal.expect(TITLE)
                terminal.expect(FIELD)
                terminal.type(chosen.encode() + ENTER)
                self.assertEqual(terminal.finish(), 0)
                self.assertFalse(os.path.exists(self.path("abandoned")))
                self.assertEqual(self.read(chosen), EBCDIC)

    def test_path_too_long_is_asked_again(self):
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"x" * 300 + ENTER)
        terminal.expect(b"The path is longer than 259 characters.")
        terminal.expect(FIELD)
        terminal.type(b"short.txt" + ENTER)
        self.assertEqual(terminal.finish(), 0)
        self.assertEqual(self.read("short.txt"), EBCDIC)

    def test_ctrl_c_in_the_chooser_ends_the_program(self):
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"never" + CTRL_C)
        self.assertEqual(terminal.finish(), -2)  # ended by SIGINT
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.txt"])

    def test_arrow_keys_edit_the_name(self):
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"ab\x1b[Dx" + ENTER)  # Left arrow, then x before the b
        self.assertEqual(terminal.finish(), 0)
        self.assertEqual(self.read("axb"), EBCDIC)


class ExistingFilePrompt(ChooserTest):
    def test_keys(self):
        cases = [
            # key, status, what the file holds afterwards
            (b"a", 0, b"old" + EBCDIC),
            (b"A", 0, b"old" + EBCDIC),
            (b"y", 0, EBCDIC),
            (b"O", 0, EBCDIC),
            (ENTER, 0, EBCDIC),
            (b"\x1b[A", 0, EBCDIC),  # an arrow key is one unlisted key
            (b"q", 3, b"old"),
            (b"N", 3, b"old"),
            (CTRL_C, 3, b"old"),
        ]
        for key, status, contents in cases:
            with self.subTest(key=key):
                self.write("existing.txt", b"old")
                terminal = self.start()
                terminal.expect(FIELD)
                terminal.type(b"existing.txt" + ENTER)
                terminal.expect(self.path("existing.txt").encode() + b" aleady exists")
                terminal.expect(PROMPT_END)
                terminal.press(key)
                self.assertEqual(terminal.finish(), status)
                self.assertEqual(self.read("existing.txt"), contents)


    def test_terminal_is_restored_when_a_signal_ends_the_prompt(self):
        self.write("existing.txt", b"old")
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"existing.txt" + ENTER)
        terminal.expect(PROMPT_END)
        terminal.press(b"")  # waits for the raw mode without typing
        os.kill(terminal.pid, signal.SIGTERM)
        self.assertEqual(terminal.finish(), -signal.SIGTERM)
        self.assertIsNotNone(terminal.final_modes)
        self.assertTrue(terminal.final_modes & termios.ICANON)
        self.assertTrue(terminal.final_modes & termios.ECHO)
        self.assertEqual(self.read("existing.txt"), b"old")


class Recovery(ChooserTest):
    def test_failed_attempt_pauses_then_offers_the_chooser_with_the_last_path(self):
        os.mkdir(self.path("folder"))
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"folder" + ENTER)
        terminal.expect(PROMPT_END)  # a folder exists too
        terminal.press(b"\x1b[B")  # Down arrow: overwrite, and no bytes of it stay behind
        terminal.expect(b"997\r\nerror opening output file " + self.path("folder").encode())
        terminal.expect(PAUSE)
        terminal.settle(0.5)
        self.assertNotIn(TITLE, terminal.shown[terminal.seen:], "the pause did not wait")
        terminal.type(ENTER)
        terminal.expect(TITLE)
        terminal.expect(FIELD + self.path("folder").encode())
        terminal.type(CTRL_U + b"second.txt" + ENTER)
        terminal.expect(b"input type is ASCII")
        self.assertEqual(terminal.finish(), 0)
        self.assertEqual(self.read("second.txt"), EBCDIC)

    def test_second_failure_gives_up(self):
        os.mkdir(self.path("folder"))
        terminal = self.start("folder")
        terminal.expect(PAUSE)
        terminal.type(ENTER)
        terminal.expect(FIELD)
        terminal.type(b"folder" + ENTER)
        terminal.expect(b"1010\r\nerror opening output file " + self.path("folder").encode())
        self.assertEqual(terminal.finish(), 1)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
