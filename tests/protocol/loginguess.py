"""Password guessing as an attacker does it, for the login-penalty tests and
bench/login_guesses.py: raw connections from a chosen loopback address that
try one wrong password after another on IMAP, POP3, SMTP AUTH or FTP, and
single logins that time their answer."""

import base64
import socket
import time

KINDS = ('imap', 'pop3', 'smtp', 'ftp')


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
    """Wrong passwords on one connection until `stop` is set; each answered
    check is appended to `checks` (its time)."""
    try:
        c = Login(kind, port, source)
    except (OSError, EOFError):
        return
    n = 0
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
