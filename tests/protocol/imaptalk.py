"""A raw IMAP4 line client for tests that must see the exact lines: sends
command lines as given and collects the replies up to the tagged one."""

import socket
import ssl
import time


class ImapTalk:
    def __init__(self, port, address='127.0.0.1', timeout=15, tls=False, source=None):
        self.sock = socket.create_connection((address, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        if tls:
            self.sock = client_context().wrap_socket(self.sock)
        self.buffer = b''
        self.greeting = self.line()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode('latin-1')
        self.sock.sendall(data)

    def line(self):
        """One reply line without its CR LF; b'' when the server closed."""
        while b'\r\n' not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buffer = self.buffer, b''
                return rest
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\r\n', 1)
        return line

    def until(self, tag):
        """Lines up to and including the one beginning with `tag` + ' '."""
        lines = []
        prefix = tag.encode() + b' '
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(prefix) or line == b'':
                return lines

    def command(self, tag, text):
        """Sends "tag text" and answers every line up to the tagged reply."""
        self.send('%s %s\r\n' % (tag, text))
        return self.until(tag)

    def closed(self, seconds=5):
        """True when the server closes the connection within `seconds`."""
        deadline = time.monotonic() + seconds
        self.sock.settimeout(0.5)
        while time.monotonic() < deadline:
            try:
                if self.sock.recv(65536) == b'':
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def starttls(self):
        self.sock = client_context().wrap_socket(self.sock)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context
