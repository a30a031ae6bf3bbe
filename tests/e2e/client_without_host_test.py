"""parlix-client with no host to find: after its greeting it searches for about five seconds, says
"Could not connect to server!" and ends with exit code 0.

    /usr/bin/python3 client_without_host_test.py --host PATH --client PATH --cli PATH
"""

import os
import sys
import tempfile
import time
import unittest

import e2e_setup
import session_fixture
from desktop import Desktop
from program_window import ProgramWindow
from x11_windows import Screen


class ClientWithoutHost(unittest.TestCase):
    def test_searches_then_reports_and_ends(self):
        programs = session_fixture.PROGRAMS
        with tempfile.TemporaryDirectory(prefix="parlix-e2e-logs-") as logs, Desktop() as desktop:
            screen = Screen(desktop.display)
            try:
                client = ProgramWindow(desktop, screen, programs.client,
                                       os.path.join(logs, "client.log"))
                client.dismiss_box("Welcome!", session_fixture.CLIENT_GREETING, by_key=True)
                searching_since = time.monotonic()
                client.wait_for_box("Error", "Could not connect to server!", timeout=30)
                # The search lasts its full time-out; a client that gave up at once would not.
                self.assertGreater(time.monotonic() - searching_since, 4.5)
                self.assertEqual(screen.windows_of(client.pid, "Parlix!"), [])
                client.dismiss_box("Error", "Could not connect to server!", by_key=False)
                self.assertEqual(client.wait_for_exit(), 0, "parlix-client's exit code")
                client.close_log()
            finally:
                screen.close()


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, verbosity=2, warnings="ignore")
