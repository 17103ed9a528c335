"""TFTP through the real program: tftp-hpa, curl (blksize, tsize, transfers
past block 65535 both ways) and raw datagrams for the protocol's edges."""

import os
import socket
import struct
import subprocess
import time
import unittest

from wdharness import SOURCE_DIR, WdServer

CURL = '/usr/bin/curl'
TFTP = '/usr/bin/tftp'

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


def request(opcode, name, *options, mode=b'octet'):
    packet = struct.pack('!H', opcode) + name + b'\0' + mode + b'\0'
    for o in options:
        packet += o + b'\0'
    return packet


def parse_options(payload):
    parts = payload.split(b'\0')[:-1]
    return dict(zip(parts[0::2], parts[1::2]))


class Tftp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        root = cls.server.path('tftp')
        cls.files = {
            'small.txt': os.urandom(100),
            'exact.bin': os.urandom(512),
            'medium.bin': os.urandom(5000),
            # With 8-byte blocks this takes block numbers past 65535.
            'wrap.bin': os.urandom(8 * 65540 + 3),
        }
        for name, data in cls.files.items():
            with open(os.path.join(root, name), 'wb') as f:
                f.write(data)
        os.makedirs(cls.server.path('outside'))
        with open(cls.server.path('outside', 'secret.txt'), 'wb') as f:
            f.write(b'top secret')
        os.symlink(cls.server.path('outside', 'secret.txt'), os.path.join(root, 'link.txt'))
        cls.server.start()
        cls.port = cls.server.ports['tftp']

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def incoming(self, name):
        return self.server.path('tftp', 'incoming', name)

    def client(self, timeout=10):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(timeout)
        self.addCleanup(s.close)
        return s

    def receive(self, s):
        data, peer = s.recvfrom(65536)
        return struct.unpack('!H', data[:2])[0], data[2:], peer

    def test_tftp_hpa_get_and_put(self):
        local = os.path.join(self.server.tmp, 'got.txt')
        r = subprocess.run([TFTP, '-m', 'binary', '127.0.0.1', str(self.port), '-c', 'get', 'small.txt', local],
                           capture_output=True, text=True, timeout=60, cwd=self.server.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(local, 'rb') as f:
            self.assertEqual(f.read(), self.files['small.txt'])
        put = os.path.join(self.server.tmp, 'put.bin')
        with open(put, 'wb') as f:
            f.write(self.files['medium.bin'])
        r = subprocess.run([TFTP, '-m', 'binary', '127.0.0.1', str(self.port), '-c', 'put', put, 'put.bin'],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.incoming('put.bin'), 'rb') as f:
            self.assertEqual(f.read(), self.files['medium.bin'])
        self.assertFalse(os.path.exists(self.server.path('tftp', 'put.bin')))

    def test_netascii_is_translated_both_ways(self):
        # Pairs cut by the 512-byte blocks (the CR LF at wire offset 511, the
        # CR NUL at 1023), a line that ends with CR LF here, no end at all.
        text = b'x' * 511 + b'\n' + b'y' * 510 + b'\rz\n' + b'dos line\r\n' + b'last'
        wire = text.replace(b'\r', b'\r\0').replace(b'\n', b'\r\n')
        self.assertEqual(wire[511:513], b'\r\n')
        self.assertEqual(wire[1023:1025], b'\r\0')
        local = os.path.join(self.server.tmp, 'text.txt')
        with open(local, 'wb') as f:
            f.write(text)
        r = subprocess.run([TFTP, '-m', 'ascii', '127.0.0.1', str(self.port), '-c', 'put', local, 'text.txt'],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.incoming('text.txt'), 'rb') as f:
            self.assertEqual(f.read(), text)

        with open(self.server.path('tftp', 'ascii.txt'), 'wb') as f:
            f.write(text)
        got = os.path.join(self.server.tmp, 'ascii-got.txt')
        r = subprocess.run([TFTP, '-m', 'ascii', '127.0.0.1', str(self.port), '-c', 'get', 'ascii.txt', got],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(got, 'rb') as f:
            self.assertEqual(f.read(), text)

        # On the wire: full blocks of the translated form, then a short one.
        # tsize is declined in netascii (its size on the wire would take a
        # read of the whole file before the answer): alone it leaves no
        # option to answer, and DATA 1 comes at once.
        for options, oack in (([b'blksize', b'512', b'tsize', b'0'], {b'blksize': b'512'}),
                              ([b'tsize', b'0'], None)):
            with self.subTest(options=options):
                s = self.client()
                s.sendto(request(RRQ, b'ascii.txt', *options, mode=b'netascii'), ('127.0.0.1', self.port))
                if oack is not None:
                    op, payload, peer = self.receive(s)
                    self.assertEqual((op, parse_options(payload)), (OACK, oack))
                    s.sendto(struct.pack('!HH', ACK, 0), peer)
                received = b''
                for number in range(1, 10):
                    op, payload, peer = self.receive(s)
                    self.assertEqual((op, struct.unpack('!H', payload[:2])[0]), (DATA, number))
                    received += payload[2:]
                    s.sendto(struct.pack('!HH', ACK, number), peer)
                    if len(payload) - 2 < 512:
                        break
                self.assertEqual(received, wire)

    def test_readme_lines_on_the_default_tree(self):
        # As written: the file lands under its own name in the client's folder.
        here = os.path.join(self.server.tmp, 'readme')
        os.makedirs(here, exist_ok=True)
        subprocess.run([TFTP, '127.0.0.1', str(self.port), '-m', 'binary', '-c', 'get', 'hello.txt'],
                       capture_output=True, timeout=60, cwd=here)
        with open(os.path.join(SOURCE_DIR, 'serverroot', 'tftp', 'hello.txt'), 'rb') as f:
            hello = f.read()
        self.assertTrue(hello)
        with open(os.path.join(here, 'hello.txt'), 'rb') as f:
            self.assertEqual(f.read(), hello)
        # A name is taken below incoming/: one that names a folder which is
        # not there is a missing file, not a full disk.
        r = subprocess.run([TFTP, '127.0.0.1', str(self.port), '-m', 'binary', '-c', 'put', 'hello.txt',
                            'incoming/y'], capture_output=True, text=True, timeout=60, cwd=here)
        self.assertIn('Error code 1: File not found', r.stdout + r.stderr)
        s = self.client()
        s.sendto(request(WRQ, b'nosuchfolder/y'), ('127.0.0.1', self.port))
        op, payload, _ = self.receive(s)
        self.assertEqual((op, payload), (ERROR, b'\0\1File not found\0'))

    def test_curl_options_and_block_wrap(self):
        url = 'tftp://127.0.0.1:%d/' % self.port
        for size in ('1024', '8'):
            with self.subTest(blksize=size):
                out = subprocess.run([CURL, '-sS', '--max-time', '240', '--tftp-blksize', size, url + 'wrap.bin'],
                                     check=True, capture_output=True, timeout=300).stdout
                self.assertEqual(out, self.files['wrap.bin'])
        up = os.path.join(self.server.tmp, 'wrap-up.bin')
        with open(up, 'wb') as f:
            f.write(self.files['wrap.bin'])
        subprocess.run([CURL, '-sS', '--max-time', '240', '--tftp-blksize', '8', '-T', up, url + 'wrapped.bin'],
                       check=True, timeout=300)
        with open(self.incoming('wrapped.bin'), 'rb') as f:
            self.assertEqual(f.read(), self.files['wrap.bin'])

    def test_options_are_answered_in_an_oack(self):
        rows = [
            # options asked for, OACK expected (None: plain DATA 1), block size
            ([b'blksize', b'1024', b'tsize', b'0'], {b'blksize': b'1024', b'tsize': b'5000'}, 1024),
            ([b'blksize', b'65464', b'timeout', b'3'], {b'blksize': b'8188', b'timeout': b'3'}, 8188),
            ([b'blksize', b'4'], None, 512),
            ([b'timeout', b'0', b'frobnicate', b'1'], None, 512),
            ([b'BLKSIZE', b'600'], {b'blksize': b'600'}, 600),
            # Long timeouts are declined: a silent client holds a slot briefly.
            ([b'timeout', b'10'], {b'timeout': b'10'}, 512),
            ([b'timeout', b'255'], None, 512),
            ([b'timeout', b'11', b'blksize', b'1024'], {b'blksize': b'1024'}, 1024),
        ]
        for options, oack, size in rows:
            with self.subTest(options=options):
                s = self.client()
                s.sendto(request(RRQ, b'medium.bin', *options), ('127.0.0.1', self.port))
                op, payload, peer = self.receive(s)
                if oack is None:
                    self.assertEqual(op, DATA)
                else:
                    self.assertEqual(op, OACK)
                    self.assertEqual(parse_options(payload), oack)
                    s.sendto(struct.pack('!HH', ACK, 0), peer)
                    op, payload, peer = self.receive(s)
                    self.assertEqual(op, DATA)
                self.assertEqual(payload[:2], b'\0\1')
                self.assertEqual(payload[2:], self.files['medium.bin'][:size])
                s.sendto(struct.pack('!HH', ERROR, 0) + b'done\0', peer)

    def test_read_ends_with_short_block_and_duplicate_ack_is_ignored(self):
        s = self.client(timeout=10)
        s.sendto(request(RRQ, b'exact.bin'), ('127.0.0.1', self.port))
        op, payload, peer = self.receive(s)
        self.assertEqual((op, payload[:2], len(payload) - 2), (DATA, b'\0\1', 512))
        s.sendto(struct.pack('!HH', ACK, 1), peer)
        s.sendto(struct.pack('!HH', ACK, 1), peer)
        op, payload, _ = self.receive(s)
        self.assertEqual((op, payload), (DATA, b'\0\2'))
        # The duplicate ACK 1 brought no second DATA 2 (the server resends
        # only after its 5-second timeout).
        s.settimeout(2)
        with self.assertRaises(socket.timeout):
            s.recvfrom(65536)
        s.sendto(struct.pack('!HH', ACK, 2), peer)

    def test_silent_client_gets_a_bounded_number_of_resends(self):
        s = self.client(timeout=4)
        s.sendto(request(RRQ, b'small.txt', b'timeout', b'1'), ('127.0.0.1', self.port))
        packets = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                packets.append(self.receive(s)[0])
            except socket.timeout:
                break
        # The OACK and at most five resends of it, then silence.
        self.assertEqual(packets, [OACK] * 6)

    def test_hostile_names_are_refused(self):
        for opcode, name in [(RRQ, b'../data/accounts'), (RRQ, b'/../data/accounts'),
                             (RRQ, b'incoming/../../data/accounts'), (RRQ, b'a/../../x'),
                             (WRQ, b'../planted.txt'), (WRQ, b'../../outside/planted.txt'), (RRQ, b'')]:
            with self.subTest(opcode=opcode, name=name):
                s = self.client()
                s.sendto(request(opcode, name), ('127.0.0.1', self.port))
                op, payload, _ = self.receive(s)
                self.assertEqual((op, payload[:2]), (ERROR, b'\0\2'))
        # A link out of the root reads as a missing file.
        s = self.client()
        s.sendto(request(RRQ, b'link.txt'), ('127.0.0.1', self.port))
        op, payload, _ = self.receive(s)
        self.assertEqual((op, payload[:2]), (ERROR, b'\0\1'))
        self.assertEqual(os.listdir(self.server.path('outside')), ['secret.txt'])
        self.assertFalse(os.path.exists(self.server.path('tftp', 'planted.txt')))

    def test_write_repeats_and_abandoned_write(self):
        s = self.client()
        s.sendto(request(WRQ, b'repeat.bin'), ('127.0.0.1', self.port))
        op, payload, peer = self.receive(s)
        self.assertEqual((op, payload), (ACK, b'\0\0'))
        block1, block2 = os.urandom(512), os.urandom(10)
        for _ in range(2):
            s.sendto(struct.pack('!HH', DATA, 1) + block1, peer)
            self.assertEqual(self.receive(s)[:2], (ACK, b'\0\1'))
        s.sendto(struct.pack('!HH', DATA, 2) + block2, peer)
        self.assertEqual(self.receive(s)[:2], (ACK, b'\0\2'))
        with open(self.incoming('repeat.bin'), 'rb') as f:
            self.assertEqual(f.read(), block1 + block2)
        # A client that stops sending: the old file stays as it was.
        s = self.client(timeout=4)
        s.sendto(request(WRQ, b'repeat.bin', b'timeout', b'1'), ('127.0.0.1', self.port))
        op, payload, peer = self.receive(s)
        self.assertEqual(op, OACK)
        s.sendto(struct.pack('!HH', DATA, 1) + os.urandom(512), peer)
        acks = []
        while True:
            try:
                acks.append(self.receive(s)[:2])
            except socket.timeout:
                break
        self.assertEqual(acks, [(ACK, b'\0\1')] * 6)
        with open(self.incoming('repeat.bin'), 'rb') as f:
            self.assertEqual(f.read(), block1 + block2)
        self.assertEqual([n for n in os.listdir(self.server.path('tftp', 'incoming')) if n.startswith('.TFTP')], [])


class TftpShare(unittest.TestCase):
    def test_one_address_holds_only_its_share_of_the_slots(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        with open(server.path('tftp', 'small.txt'), 'wb') as f:
            f.write(b'small')
        server.config('wdftp.txt', 'MAXSERVERS', '12')
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['tftp']
        # Read requests that are never acknowledged, each from a port of its own.
        for _ in range(12):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(s.close)
            s.bind(('127.0.0.2', 0))
            s.sendto(request(RRQ, b'small.txt'), ('127.0.0.1', port))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(4)
        s.sendto(request(RRQ, b'small.txt'), ('127.0.0.1', port))
        data, _ = s.recvfrom(65536)
        self.assertEqual(data, struct.pack('!HH', DATA, 1) + b'small')


if __name__ == '__main__':
    unittest.main()
