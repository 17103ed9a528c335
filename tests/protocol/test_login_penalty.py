"""The login-failure penalty of the real program: the checks of one address
are spaced in time however many connections it opens, on IMAP, POP3, SMTP
AUTH and FTP alike; another address logs in at once meanwhile; an
attacker's own successful logins do not wash its guesses away. Only
failures cost time: parallel right logins never wait, and no wait outlasts
the cap however many failed attempts were dropped."""

import base64
import glob
import http.client
import os
import threading
import time
import unittest

from loginguess import KINDS, connect_from, guess_until, timed_login, Login
from wdharness import WdServer, TEST_USER, TEST_PASSWORD, descriptor_links, wait_for

# The longest wait before a check; the first step is one second.
CAP = 15


def parallel(count, work):
    """Runs work(i) on `count` threads at once; answers their results."""
    results = [None] * count
    start = threading.Barrier(count)

    def run(i):
        start.wait()
        results[i] = work(i)
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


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


class OnlyFailuresCost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        with open(cls.server.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\n<VDIR /private>\nAUTH %s\n</VDIR>\n' % TEST_USER)
            f.write('<VDIR /upload>\nALLOW GET+HEAD+PUT\nMAUTH %s\n</VDIR>\n' % TEST_USER)
        os.makedirs(cls.server.path('inetpub', 'upload'), exist_ok=True)
        os.makedirs(cls.server.path('inetpub', 'private'), exist_ok=True)
        cls.spool = os.path.join(cls.server.tmp, 'spool')
        os.makedirs(cls.spool)
        cls.server.env['TMPDIR'] = cls.spool
        with open(cls.server.path('inetpub', 'private', 'p.html'), 'wb') as f:
            f.write(b'<p>private</p>')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_parallel_right_logins_from_a_clean_address_do_not_wait(self):
        # A browser loading a protected page with its images; a mail client
        # opening its connections at once. Before, the fourth waited 3 s, the
        # sixth 15 s, however right the password.
        credentials = base64.b64encode(('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode()).decode()

        def fetch(_):
            c = http.client.HTTPConnection('127.0.0.1', self.server.ports['http'], timeout=60,
                                           source_address=('127.0.10.1', 0))
            try:
                began = time.monotonic()
                c.request('GET', '/private/p.html', headers={'Authorization': 'Basic ' + credentials})
                r = c.getresponse()
                r.read()
                return r.status, time.monotonic() - began
            finally:
                c.close()

        def login(_):
            return timed_login('imap', self.server.ports['imap'], '127.0.10.2', TEST_USER, TEST_PASSWORD)

        for kind, count, work, ok in (('http', 6, fetch, 200), ('imap', 20, login, True)):
            with self.subTest(kind=kind):
                answers = parallel(count, work)
                self.assertEqual([a[0] for a in answers], [ok] * count, answers)
                # No penalty step (the second would make 3 s in all).
                self.assertLess(max(a[1] for a in answers), 2, answers)

    def test_stalled_uploads_hold_no_check_of_their_address(self):
        # 60 authenticated PUTs from one address (behind a NAT, every user's)
        # stall after 1 KB of 10 MB. A check counts from when it is made,
        # with its body in: every upload's head is judged at once, and the
        # address's right password is taken while they stall. Before, eight
        # of them held the address's checks for 3 s: the other heads waited
        # their turn, eight every 3 s, and the password page as long.
        port = self.server.ports['http']
        source = '127.0.12.1'
        credentials = base64.b64encode(('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode())
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for n in range(60):
            s = connect_from(source, port)
            s.sendall(b'PUT /upload/f%d.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n'
                      b'Expect: 100-continue\r\nContent-Length: 10000000\r\n\r\n' % (n, credentials))
            held.append(s)
        # The go-ahead, or 503 once the address's share of spool space is spent.
        deadline = time.monotonic() + 15
        stalled = []
        for s in held:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            head = b''
            while not head.endswith(b'\r\n\r\n'):
                piece = s.recv(1)
                self.assertTrue(piece, head)
                head += piece
            self.assertRegex(head, rb'^HTTP/1\.1 (100|503) ')
            if head.startswith(b'HTTP/1.1 100 '):
                s.sendall(b'x' * 1024)
                stalled.append(s)
        self.assertTrue(stalled)
        for _ in range(3):
            c = http.client.HTTPConnection('127.0.0.1', port, timeout=20, source_address=(source, 0))
            try:
                c.request('GET', '/private/p.html', headers={'Authorization': 'Basic ' + credentials.decode()})
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (200, b'<p>private</p>'))
            finally:
                c.close()
        # The uploads still wait for their bodies, unanswered.
        for s in stalled:
            s.setblocking(False)
            self.assertRaises(BlockingIOError, s.recv, 1)

    def test_uploads_of_a_penalised_address_each_arrive_once(self):
        # Uploads too large for memory from an address that failed (against
        # another account, so their own successes forgive nothing): they go
        # to their files, then to their checks a second apart; one that must
        # wait again keeps the file it has.
        port = self.server.ports['http']
        source = '127.0.12.2'
        wrong = base64.b64encode(b'someone:wrong').decode()
        right = base64.b64encode(('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode()).decode()
        c = http.client.HTTPConnection('127.0.0.1', port, timeout=30, source_address=(source, 0))
        c.request('GET', '/private/p.html', headers={'Authorization': 'Basic ' + wrong})
        self.assertEqual(c.getresponse().status, 401)
        c.close()
        bodies = [os.urandom(300000) for _ in range(6)]

        def put(n):
            c = http.client.HTTPConnection('127.0.0.1', port, timeout=60, source_address=(source, 0))
            try:
                c.request('PUT', '/upload/p%d.bin' % n, body=bodies[n], headers={'Authorization': 'Basic ' + right})
                r = c.getresponse()
                r.read()
                return r.status
            finally:
                c.close()
        statuses = parallel(len(bodies), put)
        self.assertEqual([s // 100 for s in statuses], [2] * len(bodies), statuses)
        for n, body in enumerate(bodies):
            with open(self.server.path('inetpub', 'upload', 'p%d.bin' % n), 'rb') as f:
                self.assertEqual(f.read(), body)
        # No body file is left open.
        self.assertTrue(wait_for(lambda: not [link for link in descriptor_links(self.server.proc.pid)
                                              if link.startswith(self.spool)], 30))

    def failures_logged(self, source):
        needle = ('IMAP login failed from %s ' % source).encode()
        for path in glob.glob(self.server.path('logs', '*.log')):
            if '-debug' not in path:
                with open(path, 'rb') as f:
                    if needle in f.read():
                        return True
        return False

    def test_no_wait_outlasts_the_cap_after_dropped_guesses(self):
        # Wrong LOGINs sent at once from one address (a shared NAT), their
        # connections dropped without waiting for the answers. Before, 16 of
        # them locked the address out for minutes.
        port = self.server.ports['imap']
        for number, (dropped, most) in enumerate(((1, 1 + 5), (40, CAP + 5))):
            with self.subTest(dropped=dropped):
                source = '127.0.11.%d' % (number + 1)
                socks = []
                for n in range(dropped):
                    s = connect_from(source, port)
                    s.makefile('rb').readline()
                    socks.append(s)
                for n, s in enumerate(socks):
                    s.sendall(b'a LOGIN %s wrong-%d\r\n' % (TEST_USER.encode(), n))
                for s in socks:
                    s.close()
                # The right password comes once a failure was counted.
                self.assertTrue(wait_for(lambda: self.failures_logged(source), 30))
                taken, spent = timed_login('imap', port, source, TEST_USER, TEST_PASSWORD)
                self.assertTrue(taken)
                self.assertLess(spent, most)


if __name__ == '__main__':
    unittest.main()
