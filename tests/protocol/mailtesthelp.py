"""Helpers of the POP3 and QMTP tests: accounts in a test tree, a raw POP3
client that keeps the exact bytes of every answer, a TLS key, the stored
files of a mailbox."""

import glob
import hashlib
import os
import smtplib
import socket
import subprocess


def add_account(server, name, password, disabled=False, rights='ffffffff'):
    """Appends an account to data/accounts (before the server starts)."""
    digest = hashlib.md5(password.encode()).hexdigest()
    # The accounts file stores the state with 0 and 1 swapped: 1 is disabled.
    state = '1' if disabled else '0'
    with open(os.path.join(server.data, 'accounts'), 'a') as f:
        f.write('%s:{MD5}%s:%s:0:0:root::0:0:%s::Test:0:ffffffff:0:0\n'
                % (name, digest, state, rights))


def make_tls_key(server):
    """A self-signed key and certificate where the default configuration
    looks for them."""
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                    '-nodes', '-days', '2', '-subj', '/CN=localhost',
                    '-keyout', os.path.join(server.data, 'server.key'),
                    '-out', os.path.join(server.data, 'server.crt')],
                   check=True, capture_output=True)


def send_mail(server, recipient, message):
    """One message through the server's SMTP port (bytes or text)."""
    with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
        refused = s.sendmail('sender@example.org', [recipient], message)
        assert refused == {}, refused


def stored_messages(server, user, folder='inbox'):
    """Paths of the message files of a mailbox, in UID order."""
    directory = server.path('mail', user, folder)
    return sorted(p for p in glob.glob(os.path.join(directory, '*'))
                  if os.path.basename(p).isdigit())


def inbox_usage(server, user):
    """The used bytes of an account's inbox control file."""
    with open(server.path('mail', user, 'inbox', 'control.ctl')) as f:
        return int(f.read().split()[3])


def debug_log(server):
    text = ''
    for path in glob.glob(server.path('logs', 'mail*-debug.log')):
        with open(path, errors='replace') as f:
            text += f.read()
    return text


class RawPop:
    """A POP3 client that answers the exact bytes of each reply."""

    def __init__(self, port=None, sock=None, timeout=20, greeting=True):
        self.sock = sock or socket.create_connection(('127.0.0.1', port), timeout=timeout)
        self.buffer = b''
        self.greeting = self.line() if greeting else None

    def line(self):
        while b'\r\n' not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError('closed; pending %r' % self.buffer)
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b'\r\n')
        return line.decode('latin-1')

    def send(self, text):
        self.sock.sendall(text.encode('latin-1') + b'\r\n')

    def cmd(self, text):
        self.send(text)
        return self.line()

    def multi(self, text):
        """The first line and the raw bytes up to the ".\\r\\n" line (stuffed
        dots left as they came)."""
        first = self.cmd(text)
        if not first.startswith('+OK'):
            return first, None
        body = b''
        while True:
            line = self.line().encode('latin-1')
            if line == b'.':
                return first, body
            body += line + b'\r\n'

    def login(self, user, password):
        assert self.cmd('USER ' + user).startswith('+OK')
        reply = self.cmd('PASS ' + password)
        assert reply.startswith('+OK logged in'), reply
        return self

    def quit(self):
        reply = self.cmd('QUIT')
        self.sock.close()
        return reply

    def close(self):
        self.sock.close()

    def closed_by_peer(self, seconds=10):
        """True when the server closes the connection within `seconds`."""
        self.sock.settimeout(seconds)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buffer += data
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
