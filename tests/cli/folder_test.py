"""A test case with a temporary folder of its own, for the command's files,
and what the command-line suites share about running under Wine."""
import os
import re
import tempfile
import unittest

# What Wine itself says on standard error, apart from the program.
WINE_NOISE = re.compile(r"^(wine: |[0-9a-f]{4}:(err|fixme|warn|trace):)[^\r\n]*\r?\n",
                        re.MULTILINE)


class FolderTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="codeturn-test-")
        self.folder = self._folder.name

    def tearDown(self):
        # Folders that a test made inaccessible must open again to go.
        for root, folders, _ in os.walk(self.folder):
            for name in folders:
                os.chmod(os.path.join(root, name), 0o700)
        self._folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()
