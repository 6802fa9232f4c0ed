#!/usr/bin/env python3
"""The Windows file dialog of codeturn, driven in a virtual display.

Usage: dialog_test.py CODETURN_EXE --wine WINE [--without-manifest EXE]
                      [-- unittest options]
Needs DISPLAY set to a running X server (Xvfb) and xdotool. --without-manifest
is the same program built without its manifest, with an ANSI code page; the
cases that need it are skipped without it.
"""
import argparse
import os
import pty
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from folder_test import WINE_NOISE, FolderTest  # noqa: E402

TITLE = "Output File Selection"
TEXT = b"HELLO FROM THE DIALOG\n"
EBCDIC = TEXT.decode("ascii").encode("cp037")
PROMPT = "aleady exists\r\nDo you wish to overwrite Y\r\n"
PAUSE = "hit return to choose new output file"
ALTERED = ("the name has characters (shown as ?) that this system's code page lacks: "
           "no file was opened by it\r\n")


def parse_arguments():
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--wine", required=True)
    parser.add_argument("--without-manifest")
    return parser.parse_args(own)


ARGUMENTS = parse_arguments() if __name__ == "__main__" else None


def xdotool(*arguments, timeout=20):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True,
                          timeout=timeout).stdout.split()


class Program:
    """codeturn.exe under Wine, with its standard input at hand."""

    # Wine maps names between Unix and Windows as UTF-8 only when the locale
    # says so.
    environment = dict(os.environ, LC_ALL="C.UTF-8")

    def __init__(self, folder, *arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, program=None):
        self.process = subprocess.Popen(
            [ARGUMENTS.wine, program or ARGUMENTS.program, *arguments], cwd=folder,
            env=self.environment, stdin=stdin, stdout=stdout, stderr=stderr)
        self.seen_windows = set()

    def dialog(self, timeout=20):
        """Waits for a new visible dialog with the exact title, focuses it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [w for w in xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$")
                     if w not in self.seen_windows]
            if found:
                window = found[0]
                self.seen_windows.add(window)
                xdotool("windowfocus", "--sync", window)
                time.sleep(0.3)  # the dialog sets its own focus once shown
                return window
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                raise AssertionError(f"the program ended ({self.process.returncode}) without a "
                                     f"dialog: {out!r} {err!r}")
            time.sleep(0.1)
        raise AssertionError(f"no dialog titled {TITLE!r} appeared")

    def type(self, text):
        # xdotool types a character outside the keyboard map through a key it
        # maps for the moment; Wine must see each new map before the key.
        delay = "30" if text.isascii() else "250"
        xdotool("type", "--delay", delay, text)

    def key(self, *names):
        xdotool("key", "--delay", "50", *names)

    def choose(self, name):
        """Waits for the dialog, types name and chooses it; the dialog's window."""
        window = self.dialog()
        self.type(name)
        self.key("Return")
        return window

    def answer_pause(self):
        self.process.stdin.write(b"\n")
        self.process.stdin.flush()

    def choose_instead(self, name):
        """Replaces what the name box holds by name, and chooses it."""
        self.key("alt+n", "End", "shift+Home")
        self.type(name)
        self.key("Return")

    def gone(self, window, timeout=10):
        deadline = time.monotonic() + timeout
        while window in xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$"):
            if time.monotonic() > deadline:
                raise AssertionError("the dialog did not close")
            time.sleep(0.05)

    def finish(self, stdin=b"", timeout=30):
        out, err = self.process.communicate(stdin, timeout=timeout)
        return (self.process.returncode, out.decode("latin-1"),
                WINE_NOISE.sub("", err.decode("latin-1")))


class Dialog(FolderTest):
    def setUp(self):
        super().setUp()
        self.write("in.txt", TEXT)

    def start(self, output, folder=None, **options):
        program = Program(folder or self.folder, self.windows_path("in.txt"), output, **options)
        self.addCleanup(lambda: program.process.poll() is None and program.process.kill())
        return program

    def test_names_that_ask_for_the_dialog(self):
        for number, output in enumerate(("-", "/", "-ignored", "/ignored")):
            with self.subTest(output=output):
                program = self.start(output)
                program.dialog()
                program.type(f"new{number}.out")
                program.key("Return")
                status, out, err = program.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "\r\ninput type is ASCII")
                self.assertNotIn(PROMPT, err)
                self.assertEqual(self.read(f"new{number}.out"), EBCDIC)

    def test_escape_shows_the_dialog_again(self):
        program = self.start("-")
        first = program.dialog()
        program.type("abandoned.out")
        program.key("Escape")
        program.gone(first)
        program.dialog()
        program.type("chosen.out")
        program.key("Return")
        status, _, err = program.finish()
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(self.path("abandoned.out")))
        self.assertEqual(self.read("chosen.out"), EBCDIC)

    def test_existing_file_without_a_console_is_replaced(self):
        # The prompt reads the console keyboard; a program started without
        # a console gets no key, which means overwrite.
        self.write("existing.out", b"old contents")
        program = self.start("-")
        program.dialog()
        program.type("existing.out")
        program.key("Return")
        status, _, err = program.finish()
        self.assertEqual(status, 0, err)
        self.assertIn(self.windows_path("existing.out") + " " + PROMPT, err)
        self.assertEqual(self.read("existing.out"), EBCDIC)

    def test_recovery_opens_the_dialog_with_the_last_path(self):
        self.write("readonly.out", b"keep")
        os.chmod(self.path("readonly.out"), 0o444)
        program = self.start("-")
        program.dialog()
        program.type("readonly.out")
        program.key("Return")
        # The prompt takes no key, the attempt fails, the pause waits for a
        # line on standard input, then the dialog opens with the same path:
        # End and a few more letters name a new file beside it.
        program.process.stdin.write(b"\n")
        program.process.stdin.flush()
        program.dialog()
        program.key("alt+n", "End")  # into the file name box, after its text
        program.type("2")
        program.key("Return")
        status, _, err = program.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("997\r\nerror opening output file " + self.windows_path("readonly.out") +
                      "\r\n" + PAUSE, err)
        self.assertEqual(self.read("readonly.out"), b"keep")
        self.assertEqual(self.read("readonly.out2"), EBCDIC)

    def test_the_first_dialog_opens_in_the_current_folder(self):
        # The dialog remembers the folder chosen last, from one run to the
        # next; the first dialog of a run opens in the current folder all the
        # same, so that a plain name lands there.
        earlier = self.path("earlier")
        os.mkdir(earlier)
        for folder, name in ((earlier, "first.out"), (self.folder, "second.out")):
            program = self.start("-", folder)
            program.dialog()
            program.type(name)
            program.key("Return")
            status, _, err = program.finish()
            self.assertEqual(status, 0, err)
            self.assertEqual(self.read(os.path.join(folder, name)), EBCDIC)
        self.assertEqual(os.listdir(earlier), ["first.out"])

    def test_a_path_longer_than_the_buffer_is_asked_for_again(self):
        # In a folder of 120 two-byte characters, the path fits the dialog's
        # own limit in characters but not the program's buffer in bytes. The
        # first dialog opens there all the same, not in the folder an earlier
        # run chose last, although the current folder is longer than
        # MAX_PATH in bytes. No file is opened by a cut name, and the dialog
        # shows again with what it showed before: typed after it, a full
        # path names the file.
        earlier = self.path("earlier")
        os.mkdir(earlier)
        program = self.start("-", earlier)
        program.choose("first.out")
        self.assertEqual(program.finish()[0], 0)
        deep = self.path("\u00e9" * 120)
        os.mkdir(deep)
        self.assertGreater(len(self.windows_path(deep).encode("utf-8")), 260)
        program = self.start("-", deep)
        program.gone(program.choose("cut.out"))
        program.dialog()
        program.key("alt+n", "End")
        program.type(self.windows_path("short.out"))
        program.key("Return")
        status, _, err = program.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("short.out"), EBCDIC)
        self.assertEqual(os.listdir(deep), [])
        self.assertEqual(os.listdir(earlier), ["first.out"])

    def test_a_chosen_name_the_code_page_lacks_opens_no_file(self):
        # Without the manifest the code page is 1252, which has no Ω: the
        # choice would arrive as the look-alike "aOµ.out". It is refused like
        # such a word of the command line, and the recovery's dialog gives
        # the next name.
        if ARGUMENTS.without_manifest is None:
            self.skipTest("no exe without the manifest given")
        program = self.start("-", program=ARGUMENTS.without_manifest)
        program.choose("a\u03a9\u03bc.out")
        program.answer_pause()
        program.dialog()
        program.choose_instead("plain.out")
        status, _, err = program.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("997\r\nerror opening output file " + self.windows_path("a??.out") +
                      "\r\n" + ALTERED + PAUSE, err)
        self.assertNotIn(PROMPT, err)
        self.assertEqual(self.read("plain.out"), EBCDIC)
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.txt", "plain.out"])

    def test_a_log_of_both_streams_keeps_the_order_of_events(self):
        # With a console to take the prompt's key from, and both streams in
        # one file: the prompt is in the file while the key is awaited, and
        # the line ends written after the key come before the type message.
        self.write("existing.out", b"old contents")
        console, terminal = pty.openpty()
        self.addCleanup(os.close, console)
        with open(self.path("log"), "wb") as log:
            program = self.start("-", stdin=terminal, stdout=log, stderr=subprocess.STDOUT)
        os.close(terminal)
        # What Wine's console writes to the terminal is not looked at, only
        # read so that it never fills.
        threading.Thread(target=drain, args=(console,), daemon=True).start()
        program.dialog()
        program.type("existing.out")
        program.key("Return")
        prompt = "Do you wish to append    A\r\nEnter a Y, Q, or A "
        deadline = time.monotonic() + 20
        while not self.log().endswith(prompt):
            self.assertLess(time.monotonic(), deadline, f"no prompt in the log: {self.log()!r}")
            self.assertIsNone(program.process.poll(), self.log())
            time.sleep(0.1)
        os.write(console, b"y")
        self.assertEqual(program.process.wait(timeout=30), 0, self.log())
        self.assertTrue(self.log().endswith(prompt + "\r\n\r\n\r\ninput type is ASCII"),
                        self.log())
        self.assertEqual(self.read("existing.out"), EBCDIC)

    def log(self):
        return WINE_NOISE.sub("", self.read("log").decode("latin-1"))

    def windows_path(self, name):
        return "Z:" + self.path(name).replace("/", "\\")


def drain(descriptor):
    try:
        while os.read(descriptor, 4096):
            pass
    except OSError:
        pass


if __name__ == "__main__":
    rest = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    unittest.main(argv=[sys.argv[0], "-v", *rest])
