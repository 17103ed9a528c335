"""The login-failure penalty of the real program: the checks of one address
are spaced in time however many connections it opens, on IMAP, POP3, SMTP
AUTH and FTP alike; another address logs in at once meanwhile; an
attacker's own successful logins do not wash its guesses away."""

import threading
import time
import unittest

from loginguess import KINDS, guess_until, timed_login, Login
from wdharness import WdServer, TEST_USER, TEST_PASSWORD, wait_for


class LoginPenaltySchedule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_parallel_guesses_are_spaced_per_address(self):
        # 64 connections per protocol, each protocol from an address of its
        # own; before, each connection guessed about once a second.
        seconds = 8
        stop = threading.Event()
        lock = threading.Lock()
        checks = {kind: [] for kind in KINDS}
        threads = []
        for number, kind in enumerate(KINDS):
            source = '127.0.7.%d' % (number + 1)
            for _ in range(64):
                threads.append(threading.Thread(
                    target=guess_until, daemon=True,
                    args=(kind, self.server.ports[kind], source, stop, checks[kind], lock)))
        started = time.monotonic()
        for t in threads:
            t.start()
        # Meanwhile the right password from another address is taken at once.
        for kind in KINDS:
            with self.subTest(kind=kind):
                taken, spent = timed_login(kind, self.server.ports[kind], '127.0.0.1', TEST_USER, TEST_PASSWORD)
                self.assertTrue(taken)
                self.assertLess(spent, 3)
        self.assertTrue(wait_for(lambda: time.monotonic() - started >= seconds, seconds + 5))
        stop.set()
        with lock:
            counted = {kind: len([c for c in checks[kind] if c - started <= seconds]) for kind in KINDS}
        for kind in KINDS:
            with self.subTest(kind=kind):
                # Slots at 0, 1, 3 and 7 s; each failure doubles the spacing.
                self.assertGreaterEqual(counted[kind], 1, counted)
                self.assertLessEqual(counted[kind], 6, counted)

    def test_own_logins_do_not_forgive_guesses_at_others(self):
        # A holder of an account alternates its own login with a guess at
        # another: the guesses wait longer each time.
        port = self.server.ports['imap']
        source = '127.0.8.1'
        waits = []
        for n in range(4):
            c = Login('imap', port, source)
            try:
                self.assertTrue(c.attempt(TEST_USER, TEST_PASSWORD))
            finally:
                c.close()
            c = Login('imap', port, source)
            try:
                started = time.monotonic()
                self.assertFalse(c.attempt('someone', 'guess-%d' % n))
                waits.append(time.monotonic() - started)
            finally:
                c.close()
        # Each answer includes the failure's own second; the wait before the
        # check grows 0, 1, 2, 4 s or so.
        self.assertGreater(waits[-1], waits[0] + 2, waits)
        self.assertGreater(waits[-1], waits[1], waits)


if __name__ == '__main__':
    unittest.main()
