"""The news pull and the posting queue against a scripted upstream, for
what a real server will not do: refuse or drop a POST, list hostile group
names, announce billions of articles, send an article without end."""

import datetime
import glob
import os
import socket
import threading
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

from wdharness import WdServer, wait_for

QUEUE_PASS_SECONDS = 60
SIZELIMIT = 20000
BIG_LAST = 4000000000


def upstream_address():
    return '127.58.%d.2' % (1 + os.getpid() % 250)


def news_log(server):
    text = ''
    for path in glob.glob(server.path('logs', 'news*.log')):
        if not path.endswith('-debug.log'):
            with open(path, errors='replace') as f:
                text += f.read()
    return text


class ScriptedUpstream:
    """An NNTP server on a loopback address; `post` chooses the answer to
    POST ('440' or 'close'); every command is recorded."""

    def __init__(self, address, port, post='440'):
        self.post = post
        self.commands = []
        self.posted = []
        self.closed_during_article = threading.Event()
        # With `held` set, up.third's first article waits in the middle.
        self.held = None
        self.held_id = b'same@both'
        self.holding = threading.Event()
        self.listing = [b'up.big %d 1 y' % BIG_LAST, b'../../etc 5 1 y', b'a/b 3 1 y',
                        b'up.endless 2 1 y', b'bad\x01name 1 1 y', b'up.third 2 1 y']
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.sock.settimeout(0.5)
        self.stopping = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        f = conn.makefile('rb')
        try:
            conn.sendall(b'200 scripted upstream ready\r\n')
            while not self.stopping:
                line = f.readline()
                if not line:
                    return
                command = line.strip()
                self.commands.append(command)
                word = command.split(b' ')[0].upper()
                if word == b'MODE':
                    conn.sendall(b'200 reader mode\r\n')
                elif word == b'LIST':
                    conn.sendall(b'215 list follows\r\n' + b''.join(l + b'\r\n' for l in self.listing) + b'.\r\n')
                elif word == b'NEWGROUPS':
                    conn.sendall(b'231 none\r\n.\r\n')
                elif word == b'GROUP':
                    name = command.split(b' ')[1]
                    if name == b'up.big':
                        conn.sendall(b'211 %d 1 %d up.big\r\n' % (BIG_LAST, BIG_LAST))
                    else:
                        conn.sendall(b'211 2 1 2 %s\r\n' % name)
                elif word == b'ARTICLE':
                    number = int(command.split(b' ')[1])
                    if number == 1 and self.last_group() == b'up.third' and self.held is not None:
                        # Half an article, then the rest once the test says.
                        conn.sendall(b'220 1 <%s>\r\nNewsgroups: up.third\r\n' % self.held_id)
                        self.holding.set()
                        self.held.wait(60)
                        conn.sendall(b'Message-ID: <%s>\r\nSubject: pulled\r\n\r\nbody\r\n.\r\n' % self.held_id)
                    elif number == 1 and self.endless_group(command):
                        conn.sendall(b'220 1 <endless@upstream>\r\nNewsgroups: up.endless\r\n\r\n')
                        chunk = (b'x' * 998 + b'\r\n') * 64
                        try:
                            for _ in range(2000):
                                conn.sendall(chunk)
                        except OSError:
                            self.closed_during_article.set()
                            return
                    else:
                        conn.sendall(b'423 no such article\r\n')
                elif word == b'POST':
                    if self.post == 'close':
                        return
                    if self.post == 'accept':
                        conn.sendall(b'340 send it\r\n')
                        text = b''
                        while not text.endswith(b'\r\n.\r\n'):
                            more = f.readline()
                            if not more:
                                return
                            text += more
                        self.posted.append(text)
                        conn.sendall(b'240 thanks\r\n')
                        continue
                    conn.sendall(b'440 posting not allowed\r\n')
                elif word == b'QUIT':
                    conn.sendall(b'205 bye\r\n')
                    return
                else:
                    conn.sendall(b'500 what\r\n')
        except OSError:
            pass
        finally:
            f.close()
            conn.close()

    def last_group(self):
        groups = [c for c in self.commands if c.upper().startswith(b'GROUP ')]
        return groups[-1].split(b' ')[-1] if groups else b''

    def endless_group(self, command):
        return self.last_group() == b'up.endless'


class FixtureUpstream(unittest.TestCase):
    def start(self, post='440', pull=False):
        server = WdServer()
        self.addCleanup(server.cleanup)
        self.upstream = ScriptedUpstream(upstream_address(), server.ports['nntp'], post)
        self.addCleanup(lambda: self.upstream.stop())

        def moved(server):
            # The pull and the posting queue reach the upstream on NNTP_PORT.
            self.upstream.stop()
            self.upstream = ScriptedUpstream(upstream_address(), server.ports['nntp'], post)
        server.on_ports(moved)
        server.config('wdnews.txt', 'NEWSHOST', upstream_address())
        server.config('wdnews.txt', 'NEWSINTERVAL', '10')
        server.config('wdnews.txt', 'SIZELIMIT', str(SIZELIMIT))
        # Delivery reports go to our own SMTP service.
        server.config_port('wdnews.txt', 'SMTP_PORT', 'smtp')
        server.start()
        self.addCleanup(server.stop)
        return server

    def post_upstream(self, server):
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as n:
            reply = n.post(b'From: test@localhost\r\nNewsgroups: up.far\r\nSubject: away\r\n\r\nbody\r\n'.splitlines(True))
        self.assertTrue(reply.startswith('240'))
        return glob.glob(os.path.join(server.path('queue'), '*.ctl'))

    def test_refused_post_stays_queued(self):
        server = self.start(post='440')
        [entry] = self.post_upstream(server)
        self.assertTrue(wait_for(lambda: b'POST' in self.upstream.commands, QUEUE_PASS_SECONDS))
        self.assertTrue(wait_for(lambda: "Could not post to: '%s'" % upstream_address() in news_log(server), 10))
        # The runner gives its claim (".tmp") back as ".ctl".
        self.assertTrue(wait_for(lambda: os.path.exists(entry), 10))
        with open(entry, 'rb') as f:
            self.assertEqual(int(f.read().split(b':')[0]), 1)
        # Switched to reader mode before posting.
        commands = self.upstream.commands
        self.assertEqual(commands[commands.index(b'POST') - 1], b'MODE READER')

    def test_post_dropped_by_the_upstream_fails(self):
        server = self.start(post='close')
        [entry] = self.post_upstream(server)
        self.assertTrue(wait_for(lambda: "Not accepted by: '%s'" % upstream_address() in news_log(server),
                                 QUEUE_PASS_SECONDS), news_log(server))
        # A permanent failure: the entry goes (its claim included).
        self.assertTrue(wait_for(lambda: not glob.glob(entry[:-4] + '*'), 10))

    def test_posted_article_on_the_wire(self):
        server = self.start(post='accept')
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as n:
            n.post(b'From: test@localhost\r\nNewsgroups: up.far\r\nMessage-ID: <m1@here>\r\nDate: 1 Jan 2024\r\n'
                   b'Subject: Message-ID: and Message-ID: again\r\n\r\n..dot\r\nMessage-ID: in the body\r\n'
                   .splitlines(True))
        self.assertTrue(wait_for(lambda: self.upstream.posted, QUEUE_PASS_SECONDS))
        # As stored (and as nntplib sent it): "..dot" travels stuffed.
        self.assertEqual(self.upstream.posted[0],
                         b'From: test@localhost\r\nNewsgroups: up.far\r\nX-Message-ID: <m1@here>\r\nDate: 1 Jan 2024\r\n'
                         b'Subject: X-Message-ID: and X-Message-ID: again\r\n\r\n'
                         b'...dot\r\nMessage-ID: in the body\r\n.\r\n')
        self.assertTrue(wait_for(lambda: not glob.glob(os.path.join(server.path('queue'), 'WD*')), 10))

    def test_hostile_listing_huge_group_endless_article(self):
        server = self.start()
        groups = server.path('news', 'newsgroups.txt')
        self.assertTrue(wait_for(lambda: os.path.exists(groups), 30))
        with open(groups, 'rb') as f:
            names = [line.split()[0] for line in f]
        self.assertEqual(sorted(names), [b'up.big', b'up.endless', b'up.third'])
        self.assertIn('Skipped newsgroup', news_log(server))
        self.assertFalse(os.path.exists(server.path('etc')))
        self.assertFalse(os.path.exists(server.path('news', '#news', 'a')))

        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as reader:
            # At most the 500 newest of a new group count.
            self.assertEqual(reader.group('up.big')[1:4], (500, 1, 500))
        # NEWNEWS asks the pull for the groups without waiting for it.
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as reader:
            for group in ('up.big', 'up.endless'):
                reader.newnews(group, datetime.datetime(2000, 1, 1))
        self.assertTrue(self.upstream.closed_during_article.wait(60), self.upstream.commands[-5:])
        articles = [int(c.split()[1]) for c in self.upstream.commands if c.startswith(b'ARTICLE')]
        big = [n for n in articles if n > 2]
        self.assertEqual(len(big), 500)
        self.assertEqual((min(big), max(big)), (BIG_LAST - 499, BIG_LAST))
        self.assertTrue(wait_for(lambda: 'Article too big' in news_log(server), 10))
        # Nothing of the endless article stays behind.
        self.assertEqual(glob.glob(server.path('news', '#news', 'up', 'endless', '0*')), [])
        self.assertTrue(wait_for(lambda: [n for n in os.listdir(server.path('queue')) if n != '.keep'] == [], 10))
        # The pull goes on: a reader's next new group starts another cycle.
        cycles = self.upstream.commands.count(b'MODE READER')
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as reader:
            reader.newnews('up.third', datetime.datetime(2000, 1, 1))
        self.assertTrue(wait_for(lambda: self.upstream.commands.count(b'MODE READER') > cycles, 30))
        self.assertTrue(wait_for(lambda: b'GROUP up.third' in self.upstream.commands, 30))

    def test_post_and_pull_of_one_id_store_it_once(self):
        server = self.start()
        self.upstream.held = threading.Event()
        self.addCleanup(self.upstream.held.set)
        self.assertTrue(wait_for(lambda: os.path.exists(server.path('news', 'newsgroups.txt')), 30))
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as reader:
            reader.newnews('up.third', datetime.datetime(2000, 1, 1))
        self.assertTrue(self.upstream.holding.wait(60), self.upstream.commands[-5:])
        # While the pull receives it, a reader posts the same article locally.
        with nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30) as n:
            reply = n.post(b'From: test@localhost\r\nNewsgroups: local.general\r\nMessage-ID: <same@both>\r\n'
                           b'Subject: posted\r\n\r\nbody\r\n'.splitlines(True))
        self.assertTrue(reply.startswith('240'))
        seen = len(self.upstream.commands)
        self.upstream.held.set()
        # The pull ends its cycle once the article is handled.
        self.assertTrue(wait_for(lambda: b'QUIT' in self.upstream.commands[seen:], 30), self.upstream.commands[-5:])

        def copies():
            found = []
            for top, _, files in os.walk(server.path('news', '#news')):
                for name in files:
                    if name.endswith('.ctl') and name[0].isdigit():
                        with open(os.path.join(top, name), 'rb') as f:
                            if b'<same@both>' in f.readline():
                                found.append(os.path.join(top, name))
            return found
        self.assertEqual(len(copies()), 1, copies())

    def test_exit_wakes_a_reader_waiting_for_the_pull(self):
        server = self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(server.path('news', 'newsgroups.txt')), 30))
        reader = nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=150)
        self.addCleanup(reader.sock.close)
        self.assertEqual(reader.group('up.big')[1], 500)
        # The upstream has none of them: ARTICLE waits for the pull.
        waiting = threading.Thread(target=lambda: self.assertRaises(Exception, reader.article, BIG_LAST - 499),
                                   daemon=True)
        waiting.start()
        self.assertTrue(wait_for(lambda: any(c.startswith(b'ARTICLE') for c in self.upstream.commands), 30))
        # Exit ends the program within the harness's limit all the same.
        server.stop()
        waiting.join(10)
        self.assertFalse(waiting.is_alive())


if __name__ == '__main__':
    unittest.main()
