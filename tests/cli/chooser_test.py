#!/usr/bin/env python3
"""The output chooser, the existing-file prompt and the pause after a failed
attempt, driven through a pseudo-terminal as a user at a terminal drives them.

Usage: chooser_test.py PROGRAM [-- unittest options]
"""
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import threading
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

ESCAPE, CTRL_C, CTRL_D, CTRL_U, CTRL_Z, ENTER = b"\x1b", b"\x03", b"\x04", b"\x15", b"\x1a", b"\r"

# A shell with job control runs the command as its foreground job. When the
# job stops, the shell takes the terminal back and waits for a line before
# it continues the job with fg; its status is the job's.
JOB_SHELL = ('set -m; "$@"; status=$?\n'
             'if [ $status -eq 147 ] || [ $status -eq 148 ]; then\n'
             '  read -r _; fg >/dev/null; status=$?\n'
             'fi\n'
             'exit $status\n')


class Terminal:
    """The command on a terminal of its own: what it shows and what we type.
    redirects maps standard stream numbers to descriptors that replace them;
    with job_control, a shell runs the command as a job that can stop."""

    def __init__(self, arguments, folder, redirects=None, job_control=False):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.environ["TERM"] = "xterm"
            for number, descriptor in (redirects or {}).items():
                os.dup2(descriptor, number)
            if job_control:
                os.execv("/bin/bash", ["bash", "-c", JOB_SHELL, "job", PROGRAM, *arguments])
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

    def wait_for_raw_mode(self, timeout=10):
        """Until the program reads keys one by one, without echo."""
        deadline = time.monotonic() + timeout
        while self.modes() & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                raise AssertionError(f"the terminal never left the line mode: {self.shown!r}")
            time.sleep(0.01)

    def press(self, key, timeout=10):
        """One key at the prompt, once the terminal is in raw mode: a key
        typed ahead of the prompt is thrown away, on purpose."""
        self.wait_for_raw_mode(timeout)
        os.write(self.fd, key)

    def set_shell_modes(self):
        """What an interactive shell does to its terminal when a job stops:
        line mode with echo and signal keys, for the shell's own line."""
        modes = termios.tcgetattr(self.fd)
        modes[0] |= termios.ICRNL
        modes[1] |= termios.OPOST
        modes[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
        termios.tcsetattr(self.fd, termios.TCSADRAIN, modes)

    def modes(self):
        return termios.tcgetattr(self.fd)[3]

    def wait_for_foreground(self, is_job, timeout=10):
        deadline = time.monotonic() + timeout
        while (os.tcgetpgrp(self.fd) != self.pid) != is_job:
            if time.monotonic() > deadline:
                raise AssertionError(f"the job never {'ran' if is_job else 'stopped'}: "
                                     f"{self.shown!r}")
            self.settle(0.01)

    def stop(self, stop_signal):
        """Stops the foreground job, as Ctrl+Z or kill does, and waits until
        the shell has the terminal back."""
        self.wait_for_foreground(True)
        if stop_signal == CTRL_Z:
            self.type(CTRL_Z)
        else:
            os.killpg(os.tcgetpgrp(self.fd), stop_signal)
        self.wait_for_foreground(False)

    def continue_job(self):
        """fg: the shell gives the job the terminal and continues it."""
        self.type(b"\n")
        self.wait_for_foreground(True)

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

    def start(self, output="-", input_name="in.txt", **options):
        terminal = Terminal([input_name, output], self.folder, **options)
        self.addCleanup(lambda: terminal.pid and _reap(terminal.pid))
        return terminal


class StandardOutputOnTheTerminal(ChooserTest):
    def test_output_on_the_terminal_keeps_the_message(self):
        # A terminal shows text; it is not a file that the message could
        # spoil, so the message stays on standard output.
        self.write("in.txt", EBCDIC)
        for what, errors_on_terminal in (("standard error a pipe", False),
                                         ("standard error the terminal too", True)):
            with self.subTest(what):
                reader, writer = os.pipe()
                redirects = {} if errors_on_terminal else {2: writer}
                terminal = self.start("/dev/stdout", redirects=redirects)
                os.close(writer)
                terminal.expect(TEXT.replace(b"\n", b"\r\n"))
                terminal.expect(b"input type is EBCDIC")
                self.assertEqual(terminal.finish(), 0)
                self.assertEqual(os.read(reader, 100), b"")
                os.close(reader)


def _feed(descriptor, data):
    with open(descriptor, "wb") as pipe:
        try:
            pipe.write(data)
        except BrokenPipeError:
            pass  # the program ended early; the test says why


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

    def test_dangling_link_chosen_creates_its_target(self):
        os.symlink("target.txt", self.path("link"))
        terminal = self.start()
        terminal.expect(FIELD)
        terminal.type(b"link" + ENTER)
        terminal.expect(b"input type is ASCII", timeout=5)
        self.assertEqual(terminal.finish(), 0)
        self.assertNotIn(PROMPT_END, terminal.shown)  # nothing exists there yet
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read("target.txt"), EBCDIC)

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
        # Ctrl+C once the line editor is reading: a signal that arrives
        # before readline waits for a key is only acted on at the next key.
        terminal.press(b"never")
        terminal.expect(b"never")
        terminal.type(CTRL_C)
        self.assertEqual(terminal.finish(), -2)  # ended by SIGINT
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.txt"])

    def test_stop_and_fg_give_the_chooser_its_line_editing_back(self):
        # Ctrl+Z is readline's own; after a stop signal, the shell's line
        # mode is on the terminal when fg continues the chooser.
        for number, stop in enumerate((CTRL_Z, signal.SIGSTOP)):
            with self.subTest(stop=stop):
                terminal = self.start(job_control=True)
                terminal.expect(FIELD)
                terminal.type(b"ab")
                terminal.expect(b"ab")
                terminal.stop(stop)
                if stop == signal.SIGSTOP:
                    terminal.set_shell_modes()
                self.assertTrue(terminal.modes() & termios.ICANON)
                terminal.continue_job()
                terminal.wait_for_raw_mode()
                terminal.type(b"\x1b[D" + str(number).encode() + ENTER)  # before the b
                self.assertEqual(terminal.finish(), 0)
                self.assertTrue(terminal.final_modes & termios.ICANON)
                self.assertTrue(terminal.final_modes & termios.ECHO)
                self.assertEqual(self.read(f"a{number}b"), EBCDIC)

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
            (CTRL_Z, 0, EBCDIC),  # raw keys: Ctrl+Z is a key, not a stop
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


    def test_utf8_output_chosen_and_appended(self):
        # --utf8 changes nothing of the chooser and the prompt: the file
        # chosen receives the page's bytes, after what it held.
        text = "Grüße, 5 €\n".encode()
        self.write("in.txt", text)
        self.write("existing.txt", b"old")
        terminal = Terminal(["--code-page=1141", "--utf8", "in.txt", "-"], self.folder)
        self.addCleanup(lambda: terminal.pid and _reap(terminal.pid))
        terminal.expect(FIELD)
        terminal.type(b"existing.txt" + ENTER)
        terminal.expect(PROMPT_END)
        terminal.press(b"a")
        terminal.expect(b"input type is ASCII")
        self.assertEqual(terminal.finish(), 0)
        # "Grüße, 5 €" and LF in code page 1141.
        self.assertEqual(self.read("existing.txt"),
                         b"old" + bytes.fromhex("c7 99 d0 a1 85 6b 40 f5 40 9f 25"))

    def test_stop_and_fg_give_the_prompt_its_raw_keys_back(self):
        # Ctrl+Z at the prompt is a key like any other (the terminal is raw),
        # so the stop comes as a signal. While the job is stopped the terminal
        # has the shell's modes: put back by the program before a SIGTSTP
        # stops it, and by the shell after a SIGSTOP.
        cases = [
            # stop signal, key after fg, status, what the file holds afterwards
            (signal.SIGTSTP, b"a", 0, b"old" + EBCDIC),
            (signal.SIGTSTP, CTRL_C, 3, b"old"),
            (signal.SIGSTOP, b"a", 0, b"old" + EBCDIC),
            (signal.SIGSTOP, CTRL_C, 3, b"old"),
        ]
        for stop_signal, key, status, contents in cases:
            with self.subTest(signal=stop_signal.name, key=key):
                self.write("existing.txt", b"old")
                terminal = self.start(job_control=True)
                terminal.expect(FIELD)
                terminal.type(b"existing.txt" + ENTER)
                terminal.expect(PROMPT_END)
                terminal.wait_for_raw_mode()
                terminal.stop(stop_signal)
                if stop_signal == signal.SIGSTOP:
                    terminal.set_shell_modes()
                self.assertTrue(terminal.modes() & termios.ICANON)
                self.assertTrue(terminal.modes() & termios.ECHO)
                terminal.continue_job()
                terminal.press(key)  # one key, no Enter
                self.assertEqual(terminal.finish(), status)
                self.assertEqual(self.read("existing.txt"), contents)
                self.assertTrue(terminal.final_modes & termios.ICANON)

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

    def test_pause_leaves_piped_input_to_the_conversion(self):
        # /dev/stdin as the input: Enter comes from the terminal, and every
        # byte of the pipe reaches the output chosen afterwards.
        copies = 5000  # more than the pipe holds, several blocks
        reader, writer = os.pipe()
        terminal = self.start("missing/out", "/dev/stdin", redirects={0: reader})
        os.close(reader)
        feeder = threading.Thread(target=_feed, args=(writer, EBCDIC * copies))
        feeder.start()
        terminal.expect(b"error opening output file missing/out")
        terminal.expect(PAUSE)
        terminal.settle(0.5)
        self.assertNotIn(TITLE, terminal.shown[terminal.seen:], "the pause did not wait")
        terminal.type(ENTER)
        terminal.expect(FIELD)
        terminal.type(b"new.txt" + ENTER)
        terminal.expect(b"input type is EBCDIC")
        self.assertEqual(terminal.finish(), 0)
        feeder.join()
        self.assertEqual(self.read("new.txt"), TEXT * copies)

    def test_pause_without_a_terminal_leaves_piped_input_alone(self):
        # With no terminal the pause does not wait, and the bytes waiting
        # in the pipe stay there for whoever reads it next.
        reader, writer = os.pipe()
        os.write(writer, b"typed ahead")
        run = subprocess.run([PROGRAM, "/dev/stdin", "missing/out"], cwd=self.folder,
                             stdin=reader, capture_output=True, start_new_session=True,
                             timeout=60)
        os.close(writer)
        self.assertEqual(run.returncode, 1)
        self.assertIn(PAUSE, run.stderr)
        self.assertEqual(os.read(reader, 100), b"typed ahead")
        os.close(reader)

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
