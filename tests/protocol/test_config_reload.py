"""A configuration edit reaches new connections of its service while the
web side is busy: keep-alive web clients request as fast as they can while
wdnews.txt, wdmail.txt, wdftp.txt and the accounts file are edited, and a new
connection of each service must see the edit before the load ends."""
import ftplib
import http.client
import os
import poplib
import smtplib
import socket
import sys
import threading
import time
import unittest

from mailtesthelp import add_account
from wdharness import WdServer, set_config_line

# The load runs at most this long for one edit; an edit still unseen then
# was held back by the load (it used to wait for the load to end).
LOAD_SECONDS = 15
PASSWORD = 'reload-secret'


class WebLoad:
    """Keep-alive clients that fetch the home page as fast as they can."""

    def __init__(self, port, clients=8):
        self.port = port
        self.stop = threading.Event()
        self.requests = 0
        self.errors = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def client(self):
        deadline = time.monotonic() + LOAD_SECONDS + 30
        conn = None
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
                conn.request('GET', '/')
                reply = conn.getresponse()
                reply.read()
                with self.lock:
                    self.requests += 1
            except (OSError, http.client.HTTPException):
                with self.lock:
                    self.errors += 1
                if conn:
                    conn.close()
                conn = None
        if conn:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        # Under way before the edit.
        deadline = time.monotonic() + 10
        while self.requests < 50 and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def nntp_login_asked(port):
    """True when GROUP asks the reader to log in first (NEWSLOGIN)."""
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        f = s.makefile('rwb')
        f.readline()
        f.write(b'GROUP local.general\r\n')
        f.flush()
        reply = f.readline()
        f.write(b'QUIT\r\n')
        f.flush()
        return reply.startswith(b'480')


def smtp_size(port):
    with smtplib.SMTP('127.0.0.1', port, timeout=30) as s:
        s.ehlo('client.example')
        return s.esmtp_features.get('size', '')


def ftp_anonymous(port):
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=30)
    try:
        f.login('anonymous', 'guest@example.org')
        return True
    except ftplib.error_perm:
        return False
    finally:
        f.close()


def pop3_login(port, user):
    p = poplib.POP3('127.0.0.1', port, timeout=30)
    try:
        p.user(user)
        p.pass_(PASSWORD)
        return True
    except poplib.error_proto:
        return False
    finally:
        p.close()


class ReloadUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        add_account(cls.server, 'early', PASSWORD)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def edit_and_wait(self, what, edit, seen):
        """Edits under load; answers the seconds until a new connection saw it."""
        self.assertFalse(seen(), what + ' before the edit')
        with WebLoad(self.server.ports['http']) as load:
            edit()
            began = time.monotonic()
            took = None
            while time.monotonic() - began < LOAD_SECONDS:
                if seen():
                    took = time.monotonic() - began
                    break
                time.sleep(0.05)
            served = load.requests
        self.assertIsNotNone(took, '%s unseen after %d s of web load' % (what, LOAD_SECONDS))
        self.assertGreater(served, 50, 'the web load ran')
        sys.stderr.write('\n%s: in effect after %.2f s under load (%d web requests)\n' % (what, took, served))
        return took

    def data(self, name):
        return os.path.join(self.server.data, name)

    def test_news_login_required(self):
        port = self.server.ports['nntp']
        self.edit_and_wait('wdnews.txt NEWSLOGIN',
                           lambda: set_config_line(self.data('wdnews.txt'), 'NEWSLOGIN', '1'),
                           lambda: nntp_login_asked(port))

    def test_mail_size_limit(self):
        port = self.server.ports['smtp']
        self.edit_and_wait('wdmail.txt SIZELIMIT',
                           lambda: set_config_line(self.data('wdmail.txt'), 'SIZELIMIT', '7654321'),
                           lambda: smtp_size(port) == '7654321')

    def test_ftp_anonymous_allowed(self):
        port = self.server.ports['ftp']
        self.edit_and_wait('wdftp.txt NOANONYMOUS',
                           lambda: set_config_line(self.data('wdftp.txt'), 'NOANONYMOUS', '0'),
                           lambda: ftp_anonymous(port))

    def test_account_added(self):
        port = self.server.ports['pop3']
        self.assertTrue(pop3_login(port, 'early'))
        self.edit_and_wait('accounts new account',
                           lambda: add_account(self.server, 'late', PASSWORD),
                           lambda: pop3_login(port, 'late'))


if __name__ == '__main__':
    unittest.main()
