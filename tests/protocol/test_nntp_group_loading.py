"""Groups are read on their own: a group whose overview is being rebuilt
holds up no reader of another group, and a start reads no group to learn
the Message-IDs the spool holds (the history answers for them)."""

import errno
import os
import time
import unittest

from syscalltrace import SyscallTrace
from test_nntp_crash import Nntp as Reader
from wdharness import WdServer, wait_for

BIG, SMALL, OTHER = 'load.big', 'load.small', 'load.other'


def write_article(directory, number, name, fifo=False):
    """An article as the store keeps it: the text, and its status file."""
    os.makedirs(directory, exist_ok=True)
    text = ('From: f@example.org\r\nNewsgroups: %s\r\nSubject: %d\r\nMessage-ID: <%d.%s@fill>\r\n\r\nbody\r\n'
            % (name, number, number, name)).encode()
    base = os.path.join(directory, '%010u' % number)
    if fifo:
        os.mkfifo(base)
    else:
        with open(base, 'wb') as f:
            f.write(text)
    with open(base + '.ctl', 'wb') as f:
        f.write(b'%010u:%010u:%010u:%010u:<%d.%s@fill>\r\n' % (0, int(time.time()), len(text), number, number,
                                                              name.encode()))
    return text


def post_text(group, token):
    return (b'From: p@example.org\r\nNewsgroups: %s\r\nSubject: %s\r\n\r\nbody\r\n'
            % (group.encode(), token.encode()))


class GroupLoading(unittest.TestCase):
    def server(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        with open(os.path.join(server.data, 'wdnews.txt'), 'a') as f:
            f.write('LOCALGROUP %s\nLOCALGROUP %s\nLOCALGROUP %s\n' % (BIG, SMALL, OTHER))
        self.news = server.path('news', '#news')
        return server

    def folder(self, name):
        return os.path.join(self.news, *name.split('.'))

    def test_small_group_answers_while_a_big_one_is_rebuilt(self):
        server = self.server()
        for n in range(1, 4):
            write_article(self.folder(SMALL), n, SMALL)
        # The big group's rebuild reads its articles; one of them is a pipe
        # that blocks the reading until the test writes it.
        for n in range(1, 50):
            write_article(self.folder(BIG), n, BIG)
        pipe = os.path.join(self.folder(BIG), '%010u' % 50)
        text = write_article(self.folder(BIG), 50, BIG, fifo=True)
        writer = []

        def release():
            while writer:
                fd = writer.pop()
                os.write(fd, text)
                os.close(fd)
        server.start()
        self.addCleanup(server.stop)
        self.addCleanup(release)

        big = Reader(server.ports['nntp'])
        self.addCleanup(big.close)
        big.sock.sendall(b'GROUP %s\r\n' % BIG.encode())

        def reading_the_pipe():
            # Opening for writing without blocking works once the server has
            # it open for reading: the big group's rebuild is under way, and
            # waits for the text while the writing end stays open.
            try:
                writer.append(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
                return True
            except OSError as e:
                self.assertEqual(e.errno, errno.ENXIO)
                return False
        self.assertTrue(wait_for(reading_the_pipe, 30))
        small = Reader(server.ports['nntp'])
        self.addCleanup(small.close)
        small.sock.settimeout(20)
        self.assertEqual(small.command(b'GROUP %s' % SMALL.encode()), b'211 3 1 3 %s\r\n' % SMALL.encode())
        # ...and the big group answers once its rebuild has ended.
        release()
        self.assertTrue(big.file.readline().startswith(b'211 '))

    def test_first_post_after_a_restart_reads_no_group(self):
        server = self.server()
        for name in (BIG, OTHER):
            for n in range(1, 21):
                write_article(self.folder(name), n, name)
        server.start()
        reader = Reader(server.ports['nntp'])
        self.assertTrue(reader.post(post_text(SMALL, 'first')).startswith(b'240'))
        reader.close()
        server.stop()

        server.start()
        self.addCleanup(server.stop)
        reader = Reader(server.ports['nntp'])
        self.addCleanup(reader.close)
        with SyscallTrace(server.proc.pid, ['openat', 'open']) as trace:
            self.assertTrue(reader.post(post_text(SMALL, 'second')).startswith(b'240'))
            # An id a group holds is refused all the same.
            reply = reader.command(b'IHAVE <7.%s@fill>' % OTHER.encode())
        self.assertTrue(reply.startswith(b'435'), reply)
        opened = [line for line in trace.lines if 'open' in line]
        self.assertTrue([line for line in opened if '#news/' + SMALL.replace('.', '/') in line], opened)
        for name in (BIG, OTHER):
            # The program names its files relative to its own directory.
            folder = '#news/' + name.replace('.', '/')
            self.assertEqual([line for line in opened if folder + '/' in line or folder + '"' in line], [],
                             'the first post read the group %s' % name)


if __name__ == '__main__':
    unittest.main()
