"""NNTP through the real program with Python's nntplib: reading and posting
in local groups, login states, STARTTLS and implicit TLS."""

import datetime
import glob
import io
import os
import socket
import ssl
import subprocess
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

from wdharness import TEST_PASSWORD, TEST_USER, WdServer, wait_for

# The stored form of the test account's password, for more accounts.
PASSWORD_HASH = '{MD5}e55b37da3da8ac8de5d443a6586f5e94'


def group_articles(server, group):
    folder = server.path('news', '#news', *group.split('.'))
    return sorted(p for p in glob.glob(os.path.join(folder, '*')) if os.path.basename(p).isdigit())


def queue_entries(server):
    return sorted(glob.glob(os.path.join(server.path('queue'), '*.ctl')))


class Raw:
    """A plain NNTP connection speaking bytes."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.file = self.sock.makefile('rb')
        self.greeting = self.line()

    def line(self):
        return self.file.readline()

    def command(self, text):
        self.sock.sendall(text.encode() + b'\r\n')
        return self.line()

    def close(self):
        self.file.close()
        self.sock.close()


def start_two_groups(test):
    """A started server with local groups local.general and local.second,
    stopped and removed when the test ends."""
    test.server = WdServer()
    test.server.config('wdnews.txt', 'LOCALGROUP', 'local.general,local.second')
    os.makedirs(test.server.path('news', '#news', 'local', 'second'), exist_ok=True)
    test.server.start()
    test.addCleanup(test.server.cleanup)
    # Cleanups run last first: a clean Exit, then the tree goes.
    test.addCleanup(test.server.stop)


class NntpReading(unittest.TestCase):
    def setUp(self):
        start_two_groups(self)
        self.nntp = nntplib.NNTP('127.0.0.1', self.server.ports['nntp'], timeout=30)
        self.addCleanup(self.nntp.sock.close)

    def post(self, text):
        return self.nntp.post(io.BytesIO(text.encode()))

    def test_post_and_read_back(self):
        body = ['.leading dot', '..two dots', '.', 'plain line', '']
        article = ('From: Some One <one@example.org>\r\nNewsgroups: local.general\r\nSubject: first\r\n\r\n'
                   + '\r\n'.join(body))
        reply = self.post(article)
        self.assertTrue(reply.startswith('240 '), reply)
        posted_id = reply.split()[1]

        resp, count, first, last, name = self.nntp.group('local.general')
        self.assertEqual((count, first, last, name), (1, 1, 1, 'local.general'))
        _, info = self.nntp.article(1)
        lines = info.lines
        self.assertEqual(info.number, 1)
        self.assertEqual(info.message_id, '<%s>' % posted_id)
        # The header as posted, Message-ID and Date added before the empty line.
        self.assertEqual(lines[:3], [b'From: Some One <one@example.org>', b'Newsgroups: local.general',
                                     b'Subject: first'])
        self.assertEqual(lines[3], ('Message-ID: <%s>' % posted_id).encode())
        self.assertTrue(lines[4].startswith(b'Date: '))
        self.assertEqual(lines[5], b'')
        # The body comes back byte for byte, dot lines included.
        self.assertEqual(lines[6:], [b.encode() for b in body[:-1]])
        self.assertEqual(self.nntp.body(1)[1].lines, lines[6:])
        self.assertEqual(self.nntp.head(1)[1].lines, lines[:5])
        self.assertEqual(self.nntp.stat(1)[:2], ('223 1 <%s>' % posted_id, 1))
        self.assertEqual(self.nntp.stat('<%s>' % posted_id)[1], 1)
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            self.nntp.article(7)
        self.assertTrue(str(e.exception).startswith('423'))

        # The stored file holds the wire form: CR LF, dots stuffed.
        [stored] = group_articles(self.server, 'local.general')
        with open(stored, 'rb') as f:
            text = f.read()
        self.assertIn(b'\r\n..leading dot\r\n...two dots\r\n..\r\nplain line\r\n', text)
        self.assertTrue(text.endswith(b'plain line\r\n'))
        # The article file of the queue directory was taken over.
        self.assertEqual([n for n in os.listdir(self.server.path('queue')) if n != '.keep'], [])

        self.post('From: two@example.org\r\nNewsgroups: local.general\r\nSubject: second\r\n'
                  'Message-ID: <own@example.org>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nsecond\r\n')
        self.nntp.group('local.general')
        _, overviews = self.nntp.over((1, 2))
        self.assertEqual([n for n, _ in overviews], [1, 2])
        self.assertEqual(overviews[1][1]['subject'], 'second')
        self.assertEqual(overviews[1][1]['message-id'], '<own@example.org>')
        self.assertEqual(overviews[0][1]['from'], 'Some One <one@example.org>')
        _, headers = self.nntp.xhdr('subject', '1-2')
        self.assertEqual(headers, [('1', 'first'), ('2', 'second')])
        # GROUP makes the first article current; NEXT and LAST walk from it,
        # and ARTICLE without a number keeps it current.
        self.nntp.group('local.general')
        with self.assertRaises(nntplib.NNTPTemporaryError):
            self.nntp.last()
        self.assertEqual(self.nntp.stat()[1], 1)
        self.assertEqual(self.nntp.next()[1], 2)
        self.assertEqual(self.nntp.article()[1].number, 2)
        self.assertEqual(self.nntp.stat()[1], 2)
        with self.assertRaises(nntplib.NNTPTemporaryError):
            self.nntp.next()
        self.assertEqual(self.nntp.last()[1], 1)
        _, numbers = self.nntp.xhdr('message-id', '2')
        self.assertEqual(numbers, [('2', '<own@example.org>')])

        _, groups = self.nntp.list()
        listed = {g.group: (g.last, g.first, g.flag) for g in groups}
        self.assertEqual(listed['local.general'], ('2', '1', 'y'))
        self.assertEqual(listed['local.second'], ('0', '0', 'y'))
        _, ids = self.nntp.newnews('local.general', datetime.datetime(2000, 1, 1))
        self.assertEqual(sorted(ids), sorted(['<%s>' % posted_id, '<own@example.org>']))

    def test_ihave_keeps_the_id_and_copies_go_to_every_local_group(self):
        article = ('From: x@example.org\r\nNewsgroups: local.general, local.second,up.first,up.second\r\n'
                   'Subject: spread\r\n\r\nspread body\r\n')
        reply = self.nntp.ihave('<given@example.org>', io.BytesIO(article.encode()))
        self.assertTrue(reply.startswith('235 given@example.org'), reply)
        self.assertEqual(len(group_articles(self.server, 'local.general')), 1)
        self.assertEqual(len(group_articles(self.server, 'local.second')), 1)
        self.nntp.group('local.second')
        self.assertEqual(self.nntp.stat('<given@example.org>')[1], 1)
        # One queue entry for the upstream, for the first group kept there.
        [control] = queue_entries(self.server)
        with open(control, 'rb') as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        fields = lines[0].split(b':')
        self.assertEqual(int(fields[4]), 1 << 29)
        self.assertEqual(fields[6:9], [b'x@example.org', b'up.first', b'given@example.org'])
        with open(control[:-4], 'rb') as f:
            self.assertIn(b'Message-ID: <given@example.org>\r\n', f.read())
        # An article no group takes is rejected for good: the peer does not offer it again.
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            self.nntp.ihave('<nogroups@example.org>', io.BytesIO(b'Subject: none\r\n\r\nbody\r\n'))
        self.assertTrue(str(e.exception).startswith('437'), e.exception)

    def test_group_errors_and_unknown_list(self):
        for name in ['unknown.group', 'local..general', '../local', '#news']:
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                self.nntp.group(name)
            self.assertTrue(str(e.exception).startswith('411'), name)
        # An unknown LIST keyword is refused, so readers fall back on their defaults.
        with self.assertRaises(nntplib.NNTPPermanentError):
            self.nntp._longcmdstring('LIST OVERVIEW.FMT')


class NntpLogin(unittest.TestCase):
    """Rows of the login state table."""

    def start(self, newslogin):
        server = WdServer()
        server.config('wdnews.txt', 'NEWSLOGIN', '1' if newslogin else '0')
        with open(server.path('data', 'accounts'), 'a') as f:
            f.write('noright:%s:0:0:0:root::0:0:1f::No News:0:ffffffff:0:0\n' % PASSWORD_HASH)
            f.write('off:%s:1:0:0:root::0:0:ffffffff::Disabled:0:ffffffff:0:0\n' % PASSWORD_HASH)
        server.start()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        raw = Raw(server.ports['nntp'])
        self.addCleanup(raw.close)
        return server, raw

    def test_login_required(self):
        server, raw = self.start(True)
        rows = [
            ('GROUP local.general', b'480 '),
            ('AUTHINFO PASS x', b'482 '),
            ('AUTHINFO USER %s' % TEST_USER, b'381 '),
            ('GROUP local.general', b'480 '),
            ('AUTHINFO PASS wrong', b'481 '),
            ('AUTHINFO PASS %s' % TEST_PASSWORD, b'281 '),
            ('GROUP local.general', b'211 '),
            ('AUTHINFO USER %s' % TEST_USER, b'502 '),
        ]
        for command, expected in rows:
            self.assertTrue(raw.command(command).startswith(expected), command)
        # The account's state is told only with the right password.
        for user, password, expected in [('off', TEST_PASSWORD, b'481 account is disabled'),
                                         ('off', 'wrong', b'481 userid/password invalid'),
                                         ('noright', TEST_PASSWORD, b'481 account has no access')]:
            other = Raw(server.ports['nntp'])
            self.addCleanup(other.close)
            self.assertTrue(other.command('AUTHINFO USER ' + user).startswith(b'381'))
            self.assertTrue(other.command('AUTHINFO PASS ' + password).startswith(expected), user)
            self.assertTrue(other.command('GROUP local.general').startswith(b'480'))
        # The password never reaches a log.
        server.stop()
        for path in glob.glob(server.path('logs', '*')):
            with open(path, 'rb') as f:
                self.assertNotIn(TEST_PASSWORD.encode(), f.read(), path)

    def test_login_optional(self):
        server, raw = self.start(False)
        self.assertTrue(raw.command('GROUP local.general').startswith(b'211 '))
        nntp = nntplib.NNTP('127.0.0.1', server.ports['nntp'], user=TEST_USER, password=TEST_PASSWORD,
                            timeout=30)
        self.addCleanup(nntp.sock.close)
        self.assertEqual(nntp.group('local.general')[4], 'local.general')


def make_certificate(directory):
    key = os.path.join(directory, 'news.key')
    cert = os.path.join(directory, 'news.crt')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                    '-days', '2', '-subj', '/CN=localhost'], check=True, capture_output=True)
    return key, cert


class NntpTls(unittest.TestCase):
    def start(self, implicit):
        server = WdServer()
        key, cert = make_certificate(server.data)
        # One pair serves every TLS connection: that of the first file whose
        # services take TLS, the mail file here.
        for name in ('wdmail.txt', 'wdnews.txt'):
            server.config(name, 'KEYFILE', key)
            server.config(name, 'CERTFILE', cert)
        server.config('wdnews.txt', 'STARTTLS', '1')
        server.config('wdnews.txt', 'NEWSLOGIN', '1')
        if implicit:
            server.config_port('wdnews.txt', 'NNTPS_PORT', 'nntp')
        else:
            server.config('wdnews.txt', 'NNTPS_PORT', '1')
        server.start()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        return server

    def context(self):
        c = ssl.create_default_context()
        c.check_hostname = False
        c.verify_mode = ssl.CERT_NONE
        return c

    def test_starttls_then_login(self):
        server = self.start(False)
        nntp = nntplib.NNTP('127.0.0.1', server.ports['nntp'], timeout=30)
        self.addCleanup(nntp.sock.close)
        nntp.starttls(self.context())
        self.assertTrue(nntp.tls_on)
        nntp.login(TEST_USER, TEST_PASSWORD)
        self.assertEqual(nntp.group('local.general')[4], 'local.general')
        # No second handshake after a login.
        self.assertTrue(nntp._shortcmd('NOOP').startswith('250'))
        with self.assertRaises(nntplib.NNTPPermanentError):
            nntp._shortcmd('STARTTLS')

    def test_implicit_tls_on_the_same_port(self):
        server = self.start(True)
        nntp = nntplib.NNTP_SSL('127.0.0.1', server.ports['nntp'], ssl_context=self.context(), timeout=30)
        self.addCleanup(nntp.sock.close)
        self.assertIn('(SSL-[', nntp.getwelcome())
        nntp.login(TEST_USER, TEST_PASSWORD)
        reply = nntp.post(io.BytesIO(b'From: t@example.org\r\nNewsgroups: local.general\r\nSubject: s\r\n\r\nx\r\n'))
        self.assertTrue(reply.startswith('240'))
        self.assertTrue(wait_for(lambda: len(group_articles(server, 'local.general')) == 1))


if __name__ == '__main__':
    unittest.main()
