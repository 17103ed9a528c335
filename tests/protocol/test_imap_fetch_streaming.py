"""IMAP4 FETCH of a large message streams from the message file: a client
that reads nothing holds the server on the socket, not in memory (its
resident size and the bytes it read from disk stay well below the
message's size), the literal is complete and byte for byte the message
even when another session expunges it meanwhile, and sections and
partials come out right over plain connections and over TLS."""

import os
import socket
import time
import unittest

from imaptalk import ImapTalk
from mailtesthelp import make_tls_key, send_mail
from wdharness import WdServer, TEST_USER, TEST_PASSWORD

MIB = 1 << 20


def large_message():
    """About 24 MiB: a text part whose lines often begin with '.' (stored
    with SMTP's transparency dot) and include lines longer than any read,
    then a part of plain filler."""
    head = (b'From: a@example.org\r\nTo: test@localhost\r\nSubject: large\r\nMIME-Version: 1.0\r\n'
            b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n')
    text = []
    for n in range(3000):
        if n % 500 == 7:
            text.append(b'y' * (100000 + n) + b'\r\n.after a long line\r\n')
        elif n % 3 == 0:
            text.append(b'.dot line %d\r\n' % n)
        else:
            text.append(b'line %d\r\n' % n)
    part1 = b'Content-Type: text/plain\r\n\r\n' + b''.join(text)
    part2 = b'Content-Type: application/octet-stream\r\n\r\n' + (b'z' * 76 + b'\r\n') * (22 * MIB // 78)
    body = b'--b1\r\n' + part1 + b'--b1\r\n' + part2 + b'--b1--\r\n'
    return head, body, part1, part2


SENTHEAD, BODY, PART1, PART2 = large_message()


def proc(pid, name, field):
    with open('/proc/%d/%s' % (pid, name)) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise KeyError(field)


def resident(pid):
    return proc(pid, 'status', 'VmRSS') * 1024


def bytes_read(pid):
    return proc(pid, 'io', 'rchar')


def steady(pid, polls=4, seconds=60):
    """Waits until the server has read nothing more from disk for `polls`
    looks in a row."""
    last, same = -1, 0
    deadline = time.monotonic() + seconds
    while same < polls and time.monotonic() < deadline:
        now = bytes_read(pid)
        same = same + 1 if now == last else 0
        last = now
        time.sleep(0.25)
    return same >= polls


class Reader:
    """A raw client that takes an answer's literals as they come."""

    def __init__(self, port, tls=False, receive_buffer=None):
        self.t = ImapTalk(port, timeout=120) if receive_buffer is None else None
        if receive_buffer is not None:
            # A small receive buffer keeps the kernel from holding megabytes for us.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            sock.settimeout(120)
            sock.connect(('127.0.0.1', port))
            self.t = ImapTalk.__new__(ImapTalk)
            self.t.sock, self.t.buffer = sock, b''
            self.t.greeting = self.t.line()
        if tls:
            assert self.t.command('s', 'STARTTLS')[-1].startswith(b's OK')
            self.t.starttls()
        assert self.t.command('a', 'LOGIN %s %s' % (TEST_USER, TEST_PASSWORD))[-1].startswith(b'a OK')
        assert self.t.command('b', 'SELECT INBOX')[-1].startswith(b'b OK')

    def take(self, count):
        # Joined once: TLS hands out 16 KiB records, too many to add up one by one.
        parts, have = [self.t.buffer], len(self.t.buffer)
        while have < count:
            chunk = self.t.sock.recv(1 << 20)
            if not chunk:
                raise AssertionError('closed with %d of %d bytes' % (have, count))
            parts.append(chunk)
            have += len(chunk)
        data = b''.join(parts)
        piece, self.t.buffer = data[:count], data[count:]
        return piece

    def answer(self, tag):
        """(untagged lines with each literal in place, tagged line)."""
        lines = []
        while True:
            line = self.t.line()
            if line.startswith(tag.encode() + b' ') or line == b'':
                return lines, line
            while line.endswith(b'}') and b'{' in line:
                count = int(line[line.rindex(b'{') + 1:-1])
                line += b'\r\n' + self.take(count) + self.t.line()
            lines.append(line)


class ImapFetchStreaming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        make_tls_key(cls.server)
        cls.server.config('wdmail.txt', 'STARTTLS', '1')
        cls.server.start()
        send_mail(cls.server, 'test@localhost', SENTHEAD + BODY)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def stored(self):
        """The header and the message as stored (the server adds trace lines)."""
        r = Reader(self.server.ports['imap'])
        r.t.send('h FETCH 1 (BODY.PEEK[HEADER])\r\n')
        lines, _ = r.answer('h')
        r.t.close()
        head = lines[0][lines[0].index(b'}\r\n') + 3:-1]
        self.assertIn(b'Subject: large\r\n', head)
        return head, head + BODY

    def test_sections_and_partials_plain_and_tls(self):
        HEAD, MESSAGE = self.stored()
        header_end = len(HEAD)
        cases = [
            ('BODY.PEEK[]', 'BODY[]', MESSAGE),
            ('BODY.PEEK[TEXT]', 'BODY[TEXT]', BODY),
            ('BODY.PEEK[HEADER]', 'BODY[HEADER]', HEAD),
            ('BODY.PEEK[1]<0.200000>', 'BODY[1]<0>', PART1[PART1.index(b'\r\n\r\n') + 4:][:200000]),
            ('BODY.PEEK[2]<70.5000000>', 'BODY[2]<70>', PART2[PART2.index(b'\r\n\r\n') + 4:-2][70:5000070]),
            ('BODY.PEEK[]<0.30000000>', 'BODY[]<0>', MESSAGE[:30000000]),
            ('BODY.PEEK[]<%d.100>' % (header_end - 3), 'BODY[]<%d>' % (header_end - 3),
             MESSAGE[header_end - 3:header_end + 97]),
            ('BODY.PEEK[]<%d.10>' % (len(MESSAGE) + 5), 'BODY[]<%d>' % (len(MESSAGE) + 5), b''),
        ]
        for tls in (False, True):
            r = Reader(self.server.ports['imap'], tls=tls)
            self.addCleanup(r.t.close)
            for item, name, expected in cases:
                with self.subTest(tls=tls, item=item):
                    r.t.send('c FETCH 1 (%s)\r\n' % item)
                    lines, done = r.answer('c')
                    self.assertEqual(done, b'c OK FETCH completed')
                    prefix = b'* 1 FETCH (%s {%d}\r\n' % (name.encode(), len(expected))
                    self.assertEqual(len(lines), 1)
                    self.assertTrue(lines[0].startswith(prefix), lines[0][:80])
                    self.assertEqual(lines[0][len(prefix):], expected + b')')
            # One FETCH with two literals and a size between them.
            r.t.send('d FETCH 1 (RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT])\r\n')
            lines, done = r.answer('d')
            self.assertEqual(done, b'd OK FETCH completed')
            self.assertEqual(lines, [b'* 1 FETCH (RFC822.SIZE %d BODY[HEADER] {%d}\r\n%s BODY[TEXT] {%d}\r\n%s)'
                                     % (len(MESSAGE), len(HEAD), HEAD, len(BODY), BODY)])

    def test_reader_that_reads_nothing_costs_no_memory(self):
        pid = self.server.proc.pid
        _, message = self.stored()
        r = Reader(self.server.ports['imap'], receive_buffer=65536)
        self.addCleanup(r.t.close)
        # The size is counted once first; what is measured is the answer.
        self.assertTrue(r.t.command('c', 'FETCH 1 (RFC822.SIZE)')[-1].startswith(b'c OK'))
        self.assertTrue(steady(pid))
        idle, before = resident(pid), bytes_read(pid)
        r.t.send('d FETCH 1 (BODY.PEEK[])\r\n')
        self.assertTrue(steady(pid), 'the server went on reading')
        grown, read = resident(pid) - idle, bytes_read(pid) - before
        # What waits is what the socket holds, not the message (24 MiB).
        self.assertLess(grown, 8 * MIB, 'resident size grew by %d bytes' % grown)
        self.assertLess(read, 8 * MIB, 'read %d bytes ahead of the client' % read)

        # The message goes from another session meanwhile: the answer is
        # still the message as it was announced.
        other = ImapTalk(self.server.ports['imap'], timeout=120)
        self.addCleanup(other.close)
        for tag, command in [('a', 'LOGIN %s %s' % (TEST_USER, TEST_PASSWORD)), ('b', 'SELECT INBOX'),
                             ('c', 'STORE 1 +FLAGS (\\Deleted)'), ('e', 'EXPUNGE')]:
            self.assertTrue(other.command(tag, command)[-1].startswith(tag.encode() + b' OK'), command)
        lines, done = r.answer('d')
        self.assertEqual(done, b'd OK FETCH completed')
        self.assertEqual(lines, [b'* 1 FETCH (BODY[] {%d}\r\n%s)' % (len(message), message)])
        # Put back for the other test, whichever order they run in.
        send_mail(self.server, 'test@localhost', SENTHEAD + BODY)


if __name__ == '__main__':
    unittest.main()
