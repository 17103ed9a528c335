"""Answers whose clients read nothing: what waits for them on disk stays
within what one address, and the whole program, may hold there, each
connection's in one file at most; past that their producers wait (a
program on its pipe, the proxy's upstream on its socket, a page of
server-side includes in the pool), and every answer arrives whole, its
connection still usable, once its client reads."""

import os
import socket
import unittest

from test_web_hostile import RawOrigin, read_answer
from wdharness import WdServer, wait_for

MIB = 1024 * 1024
SHARE = 4 * MIB          # with HTTPBODYLIMIT 1: what one address may hold on disk
PROCESS = 2 * SHARE      # what the whole program may
SIZE = 6000000           # each answer

# Its answer (from pattern.bin) says its length, and is followed by more than that.
BIG_SH = b'''#!/bin/sh
touch started.$$
printf "Content-Type: application/octet-stream\\r\\nContent-Length: %s\\r\\n\\r\\n" "$1"
exec head -c "$(($1 + 100000))" pattern.bin
'''
PATTERN = bytes(range(256)) * ((SIZE + 100000) // 256 + 1)


def unread(port, source, request):
    """A client that sends `request` and reads nothing yet."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect(('127.0.0.1', port))
    s.settimeout(120)
    s.sendall(request)
    return s


def spool_files(pid, spool):
    """{inode: bytes of disk} of the program's files in the spool folder,
    and how many descriptors name them."""
    space, count = {}, 0
    for fd in os.listdir('/proc/%d/fd' % pid):
        path = '/proc/%d/fd/%s' % (pid, fd)
        try:
            if not os.readlink(path).startswith(spool):
                continue
            st = os.stat(path)
        except OSError:
            continue
        count += 1
        space[st.st_ino] = st.st_blocks * 512
    return space, count


def settled(cgi):
    """Every program that started has ended or waits for room in its pipe."""
    for name in os.listdir(cgi):
        if not name.startswith('started.'):
            continue
        pid = name.split('.', 1)[1]
        try:
            with open('/proc/%s/wchan' % pid) as f:
                if 'pipe_write' not in f.read():
                    return False
        except OSError:
            continue  # ended
    return True


class UnreadAnswers(unittest.TestCase):
    def test_unread_answers_wait_within_bounds_and_arrive_whole(self):
        # Answers GET /N with N bytes and their length.
        origin = RawOrigin(lambda path, head: b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % int(path[1:])
                           + b'p' * int(path[1:]), threaded=True)
        self.addCleanup(origin.close)
        server = WdServer()
        self.addCleanup(server.cleanup)
        cgi = server.path('cgi-bin')
        os.makedirs(cgi, exist_ok=True)
        with open(os.path.join(cgi, 'big.sh'), 'wb') as f:
            f.write(BIG_SH)
        with open(os.path.join(cgi, 'pattern.bin'), 'wb') as f:
            f.write(PATTERN)
        os.chmod(os.path.join(cgi, 'big.sh'), 0o755)
        with open(server.path('inetpub', 'part.txt'), 'wb') as f:
            f.write(PATTERN[7:3000007])
        with open(server.path('inetpub', 'big.shtml'), 'wb') as f:
            f.write(b'<!--#include file="part.txt" -->')
        spool = os.path.join(server.tmp, 'spool')
        os.makedirs(spool)
        server.env['TMPDIR'] = spool
        for key, value in (('HTTPBODYLIMIT', '1'), ('PEERSHARE', '100'), ('SSI', '.shtml'),
                           ('HTTPTIMEOUT', '300'), ('PROXYPERMIT', '127.0.8.*'),
                           ('SYMBOL /=PROXYTARGET', '127.0.0.2')):
            server.config('wdweb.txt', key, value)
        server.start()
        self.addCleanup(server.stop)
        port, pid = server.ports['http'], server.proc.pid

        held = []  # (socket, expected body)
        self.addCleanup(lambda: [s.close() for s, _ in held])
        program = b'GET /cgi-bin/big.sh?%d HTTP/1.1\r\nHost: x\r\n\r\n' % SIZE
        for a in range(3):
            for _ in range(7):
                held.append((unread(port, '127.0.8.%d' % (a + 1), program), PATTERN[:SIZE]))
        for _ in range(2):
            held.append((unread(port, '127.0.8.1', b'GET /big.shtml HTTP/1.1\r\nHost: x\r\n\r\n'), PATTERN[7:3000007]))
            held.append((unread(port, '127.0.8.2', b'GET http://%s/%d HTTP/1.1\r\nHost: x\r\n\r\n'
                                % (origin.host.encode(), SIZE)), b'p' * SIZE))

        # Settled on five looks in a row: a program the pool is still
        # reading may wait for room for a moment.
        calm = []

        def programs_settled():
            started = sum(1 for n in os.listdir(cgi) if n.startswith('started.'))
            calm.append(started == 21 and settled(cgi))
            return calm[-5:] == [True] * 5
        self.assertTrue(wait_for(programs_settled, 120))
        space, count = spool_files(pid, spool)
        # Bytes already sent are let go in steps of 256 KiB.
        self.assertLessEqual(sum(space.values()), PROCESS + len(held) * (256 + 4) * 1024, space)
        self.assertLessEqual(count, len(held))

        # Each answer whole, and its connection goes on.
        for s, body in held:
            head, got = read_answer(s)
            self.assertTrue(head.startswith(b'HTTP/1.1 200') or head.startswith(b'HTTP/1.0 200'), head[:60])
            self.assertEqual(len(got), len(body))
            self.assertEqual(got, body)
        s, _ = held[0]
        s.sendall(b'GET /cgi-bin/big.sh?10 HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertEqual(read_answer(s)[1], PATTERN[:10])
        self.assertTrue(wait_for(lambda: spool_files(pid, spool)[1] == 0, 60))


if __name__ == '__main__':
    unittest.main()
