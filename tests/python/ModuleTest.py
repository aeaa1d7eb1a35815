"""The Python module's own rules, without a host: arguments are checked
before anything reaches the library, and failures raise VSCleanupError with
the C interface's status and reason."""
import os
import subprocess
import sys
import tempfile
import unittest

import vscleanup
from vscleanup import Status, VSCleanupError


class ModuleTest(unittest.TestCase):
    def setUp(self):
        # A platform root of its own, with no host that could be launched.
        self.root = tempfile.TemporaryDirectory(prefix="vsc-py.")
        etc = os.path.join(self.root.name, "etc")
        os.mkdir(etc, 0o700)
        with open(os.path.join(etc, "settings.ini"), "w") as settings:
            settings.write("[OnDemand]\nsHostPath = /nonexistent/ods-host\n")
        os.chmod(os.path.join(etc, "settings.ini"), 0o600)
        self.saved = os.environ.get("AGENT_ROOT")
        os.environ["AGENT_ROOT"] = self.root.name
        self.client = vscleanup.Client()

    def tearDown(self):
        self.client.close()
        if self.saved is None:
            del os.environ["AGENT_ROOT"]
        else:
            os.environ["AGENT_ROOT"] = self.saved
        self.root.cleanup()

    def test_recognises_cleanup_strings(self):
        self.assertTrue(vscleanup.is_cleanup_string('VSBEX -j 1 -a A -vmHost "h"'))
        self.assertTrue(vscleanup.is_cleanup_string(b"VSBEX"))
        self.assertFalse(vscleanup.is_cleanup_string(" VSBEX"))

    def test_bad_arguments_raise_before_anything_is_sent(self):
        cases = [
            (ValueError, lambda: self.client.register_process(2**63, (4, 2))),
            (TypeError, lambda: self.client.register_process("7", (4, 2))),
            (ValueError, lambda: self.client.register_process(7, (-1, 2))),
            (ValueError, lambda: self.client.register_process(7, (4, 2**32))),
            (TypeError, lambda: self.client.register_process(7, (True, 2))),
            (ValueError, lambda: self.client.register_process(7, "4")),
            (ValueError, lambda: self.client.register_process(7, "4:x")),
            (TypeError, lambda: self.client.register_process(7, 42)),
            (ValueError, lambda: self.client.register_vm("h", "a\0b", "g", "c")),
            (TypeError, lambda: self.client.register_vm("h", None, "g", "c")),
            (ValueError, lambda: self.client.handle_cleanup_string("VSBEX\0")),
            (ValueError, lambda: vscleanup.is_cleanup_string("VSBEX\0")),
        ]
        for error, call in cases:
            with self.assertRaises(error):
                call()
        # Empty texts are the library's to refuse.
        with self.assertRaises(VSCleanupError) as raised:
            self.client.register_vm("h", "", "g", "c")
        self.assertEqual(raised.exception.status, Status.ARGUMENT)
        self.assertEqual(str(raised.exception), "the VM's name is empty")

    def test_failures_carry_the_status_and_the_reason(self):
        with self.assertRaises(VSCleanupError) as raised:
            self.client.unregister_process()
        self.assertEqual(raised.exception.status, Status.STATE)
        self.assertEqual(str(raised.exception), "no process is registered on this client")
        with self.assertRaises(VSCleanupError) as raised:
            self.client.register_process(7, "4:2")
        self.assertEqual(raised.exception.status, Status.CONNECT)
        self.assertIn("/nonexistent/ods-host", str(raised.exception))
        # Nothing was registered: the blocks fail as they start.
        with self.assertRaises(VSCleanupError):
            with vscleanup.registered_vm(7, (4, 2), "h", "n", "g", "domain"):
                self.fail("the block ran")

    def test_a_closed_client_refuses_calls(self):
        self.client.close()
        self.client.close()
        with self.assertRaises(ValueError):
            self.client.connect()

    def test_a_library_that_cannot_be_loaded_fails_the_import(self):
        environment = dict(os.environ, VSCLEANUP_LIBRARY="/nonexistent/libvscleanup.so.1")
        run = subprocess.run([sys.executable, "-c", "import vscleanup"], env=environment,
                             capture_output=True, text=True, check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("ImportError: vscleanup: cannot load /nonexistent/libvscleanup.so.1",
                      run.stderr)


if __name__ == "__main__":
    unittest.main()
