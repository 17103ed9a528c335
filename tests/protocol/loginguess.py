"""Password guessing as an attacker does it, for the login-penalty tests and
bench/login_guesses.py: raw connections from a chosen loopback address that
try one wrong password after another on IMAP, POP3, SMTP AUTH, FTP, NNTP
or HTTP Basic (a page under PROTECTED, see protect), and single logins
that time their answer."""

import base64
import os
import socket
import time

KINDS = ('imap', 'pop3', 'smtp', 'ftp')
ALL_KINDS = KINDS + ('nntp', 'http')
PROTECTED = '/private/p.html'


def protect(server, user):
    """Before start: PROTECTED of the server's web root needs `user`'s password."""
    with open(server.path('data', 'wdweb.txt'), 'a') as f:
        f.write('\n<VDIR /private>\nAUTH %s\n</VDIR>\n' % user)
    os.makedirs(server.path('inetpub', 'private'), exist_ok=True)
    with open(server.path('inetpub', 'private', 'p.html'), 'wb') as f:
        f.write(b'<p>private</p>')


def connect_from(source, port, timeout=60):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(('127.0.0.1', port))
    return s


class Login:
    """One connection of `kind`, greeted; attempt() answers True when the
    password was taken."""

    def __init__(self, kind, port, source, timeout=60):
        self.kind = kind
        self.sock = connect_from(source, port, timeout)
        self.file = self.sock.makefile('rb')
        if kind != 'http':
            self.reply()
        if kind == 'smtp':
            self.sock.sendall(b'EHLO guesser.test\r\n')
            while self.reply()[3:4] == b'-':
                pass

    def reply(self):
        line = self.file.readline()
        if not line:
            raise EOFError('closed')
        return line

    def attempt(self, user, password):
        u, p = user.encode(), password.encode()
        if self.kind == 'imap':
            self.sock.sendall(b'a LOGIN "%s" "%s"\r\n' % (u, p))
            return self.reply().startswith(b'a OK')
        if self.kind == 'pop3':
            self.sock.sendall(b'USER %s\r\nPASS %s\r\n' % (u, p))
            self.reply()
            return self.reply().startswith(b'+OK')
        if self.kind == 'nntp':
            self.sock.sendall(b'AUTHINFO USER %s\r\nAUTHINFO PASS %s\r\n' % (u, p))
            self.reply()
            return self.reply().startswith(b'281')
        if self.kind == 'http':
            self.sock.sendall(b'GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n'
                              % (PROTECTED.encode(), base64.b64encode(u + b':' + p)))
            status = self.reply()
            length = 0
            while True:
                line = self.reply()
                if line in (b'\r\n', b'\n'):
                    break
                if line.lower().startswith(b'content-length:'):
                    length = int(line.split(b':', 1)[1])
            if length:
                self.file.read(length)
            return status.split(b' ')[1:2] == [b'200']
        if self.kind == 'smtp':
            self.sock.sendall(b'AUTH LOGIN %s\r\n' % base64.b64encode(u))
            self.reply()
            self.sock.sendall(base64.b64encode(p) + b'\r\n')
            return self.reply().startswith(b'235')
        self.sock.sendall(b'USER %s\r\nPASS %s\r\n' % (u, p))
        self.reply()
        return self.reply().startswith(b'230')

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def guess_until(kind, port, source, stop, checks, lock, user='test'):
    """Wrong passwords until `stop` is set, on a new connection whenever the
    server closed the last; each answered check is appended to `checks`
    (its time)."""
    n = 0
    while not stop.is_set():
        try:
            c = Login(kind, port, source)
        except (OSError, EOFError):
            return
        try:
            while not stop.is_set():
                n += 1
                if c.attempt(user, 'guess-%d' % n):
                    raise AssertionError('a guess was taken')
                with lock:
                    checks.append(time.monotonic())
        except (OSError, EOFError):
            pass
        finally:
            c.close()


def timed_login(kind, port, source, user, password):
    """(taken, seconds) of one login on a fresh connection."""
    c = Login(kind, port, source)
    try:
        started = time.monotonic()
        taken = c.attempt(user, password)
        return taken, time.monotonic() - started
    finally:
        c.close()
