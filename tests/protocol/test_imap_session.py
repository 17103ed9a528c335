"""IMAP4 through the real program: greeting, states, CAPABILITY, the login
forms, STARTTLS and TLS from the first byte, framing limits, quota and the
administrator's account commands."""

import base64
import glob
import hashlib
import imaplib
import os
import socket
import subprocess
import time
import unittest

from imaptalk import ImapTalk, client_context
from wdharness import WdServer, TEST_USER, TEST_PASSWORD, wait_for


def account_line(name, password, state=0, rights='ffffffff', referral=''):
    stored = '{MD5}' + hashlib.md5(password.encode()).hexdigest()
    return '%s:%s:%d:0:0:root::0:0:%s:%s:%s:0:ffffffff:0:0\n' % (
        name, stored, state, rights, referral, name)


ACCOUNTS = [
    ('root', 'root-pw', {}),
    ('alice@localhost', 'alice-pw', {}),
    ('dora', 'dora-pw', {'state': 1}),              # disabled (stored form)
    ('nora', 'nora-pw', {'rights': 'fffffffd'}),    # no IMAP right
    ('rick', 'rick-pw', {'referral': 'other.example'}),
    ('blank', 'two words', {}),
    ('odd', 'q"uo\\te \xe9', {}),          # needs a literal or escapes
]


def prepare(server, extra_config=()):
    """Accounts, a key and certificate, and the given wdmail.txt lines."""
    with open(server.path('data', 'accounts'), 'a') as f:
        for name, password, options in ACCOUNTS:
            f.write(account_line(name, password, **options))
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes',
                    '-keyout', server.path('data', 'server.key'),
                    '-out', server.path('data', 'server.crt'),
                    '-days', '2', '-subj', '/CN=localhost'],
                   check=True, capture_output=True, timeout=60)
    server.config('wdmail.txt', 'STARTTLS', '1')
    for key, value in extra_config:
        server.config('wdmail.txt', key, value)


class ImapSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        prepare(cls.server, [('VERBOSE', '2'), ('MBOXLIMIT', '10240000')])
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def talk(self, source=None):
        t = ImapTalk(self.server.ports['imap'], source=source)
        self.addCleanup(t.close)
        return t

    def login(self, user=TEST_USER, password=TEST_PASSWORD):
        t = self.talk()
        reply = t.command('L', 'LOGIN %s "%s"' % (user, password))
        self.assertTrue(reply[-1].startswith(b'L OK'), reply)
        return t

    def test_greeting_capability_and_states(self):
        t = self.talk()
        self.assertRegex(t.greeting, rb'^\* OK Imap4 Harrowin-MAIL <\d+\.\d+@[^>]+>$')
        lines = t.command('a', 'CAPABILITY')
        self.assertEqual(lines[0], b'* CAPABILITY IMAP4rev1 PIPELINING AUTH=LOGIN LOGIN-REFERRALS '
                                   b'MAILBOX-REFERRALS UIDPLUS SORT IDLE QUOTA STARTTLS')
        self.assertEqual(lines[1], b'a OK CAPABILITY completed')
        # Commands of the authenticated state, NAMESPACE and junk are BAD here.
        for tag, text in [('b', 'GETQUOTA ""'), ('c', 'NAMESPACE'), ('d', 'FROB'), ('e', 'XWD-ACCT x y')]:
            self.assertEqual(t.command(tag, text), [tag.encode() + b' BAD invalid command'])
        # Before a login NOOP and IDLE touch nothing and answer.
        self.assertEqual(t.command('f', 'NOOPING'), [b'f OK NOOP completed'])
        t.send('g IDLE\r\n')
        self.assertEqual(t.line(), b'+ idling')
        t.send('DONE\r\n')
        self.assertEqual(t.line(), b'g OK IDLE terminated')
        # A line without a tag cannot be answered with one.
        t.send('\r\n')
        self.assertEqual(t.line(), b'* BAD invalid tag')

        t = self.login()
        self.assertEqual(t.command('h', 'LOGIN test x'), [b'h BAD invalid command'])
        # Message commands need a selected mailbox.
        self.assertEqual(t.command('i', 'FETCH 1 FLAGS'), [b'i BAD invalid command'])
        # LOGOUT ends the connection (RFC 3501).
        self.assertEqual(t.command('j', 'LOGOUT'),
                         [b'* BYE IMAP4rev1 Server logging out', b'j OK LOGOUT completed'])
        self.assertTrue(t.closed())

    def test_login_forms(self):
        cases = [
            # (user argument, password, expected tagged reply after 'x ')
            ('test', TEST_PASSWORD, b"OK LOGIN completed 'test'"),
            ('TEST', TEST_PASSWORD, b"OK LOGIN completed 'test'"),
            ('alice', 'alice-pw', b"OK LOGIN completed 'alice@localhost'"),
            ('alice@localhost', 'alice-pw', b"OK LOGIN completed 'alice@localhost'"),
            ('root!test', 'root-pw', b"OK LOGIN completed 'test'"),
            ('rick', 'rick-pw',
             b"OK [REFERRAL IMAP://rick;AUTH=*@other.example/] is preferred service 'rick'"),
            ('dora', 'dora-pw', b'NO LOGIN account is disabled'),
            ('nora', 'nora-pw', b'NO LOGIN account has no access'),
            # Every other failure says the same and costs a second.
            ('test', 'wrong', b'NO LOGIN invalid userid/password'),
            ('dora', 'wrong', b'NO LOGIN invalid userid/password'),
            ('nora', 'wrong', b'NO LOGIN invalid userid/password'),
            ('nobody', 'x', b'NO LOGIN invalid userid/password'),
            ('root!nobody', 'root-pw', b'NO LOGIN invalid userid/password'),
            ('test!alice', TEST_PASSWORD, b'NO LOGIN invalid userid/password'),
        ]
        for number, (user, password, expected) in enumerate(cases):
            with self.subTest(user=user, password=password):
                # Failures from one address slow its later attempts: each
                # case comes from an address of its own.
                t = self.talk('127.0.5.%d' % (number + 1))
                started = time.monotonic()
                reply = t.command('x', 'LOGIN "%s" "%s"' % (user, password))
                self.assertEqual(reply, [b'x ' + expected])
                if b'invalid' in expected:
                    self.assertGreaterEqual(time.monotonic() - started, 0.9)
                    # A failed login leaves nothing to report: not even the
                    # account's cache or store is asked.
                    self.assertEqual(t.command('y', 'NOOP'), [b'y OK NOOP completed'])
                    self.assertEqual(t.command('z', 'GETQUOTA ""'), [b'z BAD invalid command'])
                elif expected.startswith(b'OK'):
                    self.assertTrue(t.command('z', 'GETQUOTA ""')[-1].startswith(b'z OK'))
                t.close()

        # AUTHENTICATE LOGIN keeps the blank inside the password.
        t = self.talk()
        t.send('a AUTHENTICATE LOGIN\r\n')
        self.assertEqual(t.line(), b'+ ' + base64.b64encode(b'Username:'))
        t.send(base64.b64encode(b'blank') + b'\r\n')
        self.assertEqual(t.line(), b'+ ' + base64.b64encode(b'Password:'))
        t.send(base64.b64encode(b'two words') + b'\r\n')
        self.assertEqual(t.line(), b"a OK LOGIN completed 'blank'")

        # imaplib's own login and LOGIN with a quoted password
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        self.assertEqual(m.login('blank', 'two words')[0], 'OK')
        m.logout()

        # Passwords never reach the trace of the debug log.
        log = b''
        for path in glob.glob(self.server.path('logs', 'mail*-debug.log')):
            with open(path, 'rb') as f:
                log += f.read()
        self.assertIn(b'x LOGIN', log)
        for _, password, _ in ACCOUNTS:
            self.assertNotIn(password.encode(), log)
        self.assertNotIn(TEST_PASSWORD.encode(), log)

    def test_starttls_discards_pipelined_commands(self):
        t = self.talk()
        # b would run under TLS with what came in the clear: it never runs.
        t.send('a STARTTLS\r\nb LOGIN test %s\r\n' % TEST_PASSWORD)
        self.assertEqual(t.line(), b'a OK begin TLS negotiation now')
        t.starttls()
        lines = t.command('c', 'CAPABILITY')
        self.assertEqual(lines[-1], b'c OK CAPABILITY completed')
        self.assertNotIn(b'STARTTLS', lines[0])
        self.assertFalse(any(l.startswith(b'b ') for l in lines), lines)
        self.assertEqual(t.command('d', 'GETQUOTA ""'), [b'd BAD invalid command'])
        self.assertEqual(t.command('e', 'STARTTLS'), [b'e BAD invalid command'])
        self.assertEqual(t.command('f', 'LOGIN test "%s"' % TEST_PASSWORD)[-1], b"f OK LOGIN completed 'test'")
        # Nothing comes unasked after the handshake (no TLS 1.3 session
        # tickets): a client reading on one thread and writing on another
        # would handle it just as it sends its first command.
        if t.sock.version() == 'TLSv1.3':
            self.assertFalse(t.sock.session.has_ticket)

    def test_imaplib_and_openssl_starttls(self):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        m.starttls(ssl_context=client_context())
        self.assertNotIn('STARTTLS', m.capabilities)
        self.assertEqual(m.login(TEST_USER, TEST_PASSWORD)[0], 'OK')
        self.assertEqual(m.noop()[0], 'OK')
        m.logout()

        result = subprocess.run(
            ['openssl', 's_client', '-quiet', '-starttls', 'imap',
             '-connect', '127.0.0.1:%d' % self.server.ports['imap']],
            input=b'a LOGIN test %s\r\nb LOGOUT\r\n' % TEST_PASSWORD.encode(),
            capture_output=True, timeout=60)
        self.assertIn(b"a OK LOGIN completed 'test'", result.stdout)
        self.assertIn(b'b OK LOGOUT completed', result.stdout)

    def test_framing_limits(self):
        t = self.talk()
        # An over-size literal: BAD at once, no "+", nothing read.
        t.send('a LOGIN {4294967295}\r\n')
        self.assertEqual(t.line(), b'a BAD literal too long')
        self.assertEqual(t.command('b', 'NOOP'), [b'b OK NOOP completed'])
        # An argument over 1023 bytes is refused, not cut.
        self.assertEqual(t.command('c', 'LOGIN %s x' % ('u' * 1100)), [b'c BAD argument too long'])
        self.assertEqual(t.command('d', 'LOGIN "%s" x' % ('u' * 1100)), [b'd BAD argument too long'])
        self.assertEqual(t.command('e', 'LOGIN onlyone'), [b'e BAD missing arguments'])
        # A line longer than 8191 bytes ends the connection.
        t.send('f NOOP ' + 'x' * 9000 + '\r\n')
        self.assertEqual(t.line(), b'* BYE line too long')
        self.assertTrue(t.closed())

    def test_literals_wherever_a_string_is_allowed(self):
        # imaplib sends the password as a literal; it holds a quote, a
        # backslash, a blank and an 8-bit byte.
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        m.literal = 'q"uo\\te \xe9'.encode()
        typ, data = m._simple_command('LOGIN', 'odd')
        self.assertEqual((typ, data), ('OK', [b"LOGIN completed 'odd'"]))
        m.state = 'AUTH'
        m.literal = b'INBOX'
        self.assertEqual(m._simple_command('SELECT')[0], 'OK')
        m.logout()

        # Raw: each literal gets its "+", several in one command; the mailbox
        # name of APPEND may be one too.
        t = self.talk()
        t.send('a LOGIN {4}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send('test {%d}\r\n' % len(TEST_PASSWORD))
        self.assertTrue(t.line().startswith(b'+ '))
        t.send(TEST_PASSWORD + '\r\n')
        self.assertEqual(t.line(), b"a OK LOGIN completed 'test'")
        t.send('b STATUS {5}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send('INBOX (MESSAGES)\r\n')
        self.assertEqual(t.until('b')[-1], b'b OK STATUS completed')
        t.send('c APPEND {5}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send('INBOX {6}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send('Hi\r\n\r\n\r\n')
        self.assertRegex(t.line(), rb'^c OK \[APPENDUID \d+ \d+\] APPEND completed$')

    def test_literal_bytes_never_run_as_commands(self):
        t = self.talk()
        # Refused commands: bytes sent without waiting for a "+" are data.
        for text in ['a APPEND INBOX {8+}\r\nb LOGOUT\r\n',       # not logged in
                     'a FROB {8+}\r\nb LOGOUT\r\n',
                     'a LOGIN {2000+}\r\n' + 'b LOGOUT\r\n' * 200 + '\r\n']:
            with self.subTest(text=text[:20]):
                t.send(text)
                self.assertIn(t.line(), [b'a BAD invalid command', b'a BAD literal too long'])
                self.assertEqual(t.command('c', 'NOOP'), [b'c OK NOOP completed'])
        # A literal holding NUL is refused after it was read.
        t.send('a LOGIN {5}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send(b'te\0st x\r\n')
        self.assertEqual(t.line(), b'a BAD literal holds NUL')
        self.assertEqual(t.command('c', 'NOOP'), [b'c OK NOOP completed'])
        # Logged in: APPEND refused for a missing folder, a message sent
        # without waiting: none of its lines runs.
        t = self.login()
        message = 'x LOGOUT\r\n'
        t.send('a APPEND nosuch {%d+}\r\n%s\r\n' % (len(message), message))
        self.assertEqual(t.line(), b'a NO [TRYCREATE] APPEND failed')
        self.assertEqual(t.command('c', 'NOOP')[-1], b'c OK NOOP completed')
        # And one taken without a "+".
        t.send('d APPEND INBOX {%d+}\r\n%s\r\n' % (len(message), message))
        self.assertRegex(t.line(), rb'^d OK \[APPENDUID \d+ \d+\] APPEND completed$')
        self.assertEqual(t.command('e', 'NOOP')[-1], b'e OK NOOP completed')

    def test_quota(self):
        t = self.login()
        self.assertEqual(t.command('a', 'GETQUOTA ""'),
                         [b'* QUOTA "" (STORAGE 0 0)', b'a OK GETQUOTA completed'])
        self.assertEqual(t.command('b', 'GETQUOTAROOT INBOX'),
                         [b'* QUOTAROOT "inbox" ""', b'* QUOTA "" (STORAGE 0 0)',
                          b'b OK GETQUOTAROOT completed'])
        self.assertEqual(t.command('c', 'SETQUOTA "" (STORAGE 5000)'),
                         [b'* QUOTA "" (STORAGE 0 5000)', b'c OK SETQUOTA completed'])
        # Above the MBOXLIMIT (10240000 bytes): the old quota stays.
        self.assertEqual(t.command('d', 'SETQUOTA "" (STORAGE 20000)'),
                         [b'* QUOTA "" (STORAGE 0 5000)', b'd OK SETQUOTA completed'])
        self.assertEqual(t.command('e', 'GETQUOTA ""')[0], b'* QUOTA "" (STORAGE 0 5000)')
        self.assertEqual(t.command('f', 'SETQUOTA "" (STORAGE 99999999999999999999)'),
                         [b'f BAD invalid quota'])
        self.assertEqual(t.command('g', 'SETQUOTA "" ()'),
                         [b'* QUOTA "" (STORAGE 0 0)', b'g OK SETQUOTA completed'])

    def test_administrator_commands(self):
        # Anybody else: XWD-ACCT is unknown, "user." names are no accounts.
        t = self.login()
        self.assertEqual(t.command('a', 'XWD-ACCT newbie pw'), [b'a BAD invalid command'])
        # For anybody else "user." names are folders like any other.
        self.assertEqual(t.command('b', 'CREATE "user.carl secret"'), [b'b OK CREATE completed'])
        # Nor is the administrator form the administrator.
        t = self.login('root!test', 'root-pw')
        self.assertEqual(t.command('a', 'XWD-ACCT newbie pw'), [b'a BAD invalid command'])

        root = self.login('root', 'root-pw')
        self.assertEqual(root.command('c', 'XWD-ACCT newbie "new pw"'), [b'c OK XWD-ACCT completed'])
        self.assertEqual(root.command('d', 'XWD-ACCT newbie other'), [b'd NO XWD-ACCT completed'])
        self.login('newbie', 'new pw')
        self.assertEqual(root.command('e', 'CREATE "user.carl secret"'), [b"e OK CREATE 'carl' completed"])
        self.assertTrue(os.path.isdir(self.server.path('mail', 'carl', 'inbox')))
        self.assertEqual(root.command('f', 'CREATE "user.carl again"'), [b'f NO CREATE failed'])
        self.assertEqual(root.command('g', 'CREATE "user.../x y"'), [b'g NO CREATE failed'])
        with open(self.server.path('data', 'accounts')) as f:
            names = [line.split(':')[0] for line in f if not line.startswith('#')]
        self.assertIn('carl', names)
        self.assertIn('newbie', names)
        self.login('carl', 'secret')

        self.assertEqual(root.command('h', 'DELETE user.carl'), [b'h OK DELETE completed'])
        self.assertFalse(os.path.exists(self.server.path('mail', 'carl')))
        self.assertEqual(root.command('i', 'DELETE user.carl'), [b'i NO DELETE failed'])
        with open(self.server.path('data', 'accounts')) as f:
            self.assertNotIn('carl:', f.read())
        t = self.talk()
        self.assertEqual(t.command('j', 'LOGIN carl secret'), [b'j NO LOGIN invalid userid/password'])


class ImapTlsOnly(unittest.TestCase):
    """TLS from the first byte (IMAPS_PORT equal to IMAP_PORT) on one server;
    plaintext logins forbidden on another."""

    def start(self, lines, secure=False):
        server = WdServer()
        self.addCleanup(server.cleanup)
        prepare(server, lines)
        if secure:
            server.config_port('wdmail.txt', 'IMAPS_PORT', 'imap')
        server.start()
        return server

    def test_tls_from_the_first_byte(self):
        server = self.start([], secure=True)
        m = imaplib.IMAP4_SSL('127.0.0.1', server.ports['imap'], ssl_context=client_context())
        self.assertRegex(m.welcome, rb'^\* OK Imap4 Harrowin-MAIL \(SSL-\[/[^\]]+\]\) <')
        self.assertNotIn('STARTTLS', m.capabilities)
        self.assertEqual(m.login(TEST_USER, TEST_PASSWORD)[0], 'OK')
        if m.sock.version() == 'TLSv1.3':
            self.assertFalse(m.sock.session.has_ticket)
        m.logout()
        # A client that does not speak TLS gets no greeting.
        with socket.create_connection(('127.0.0.1', server.ports['imap']), timeout=10) as s:
            s.sendall(b'a CAPABILITY\r\n')
            self.assertNotIn(b'* OK', s.recv(1000))
        server.stop()

    def test_plaintext_login_disabled(self):
        server = self.start([('SYMBOL', '/=IMAPLOGINDISABLED 1')])
        t = ImapTalk(server.ports['imap'])
        self.addCleanup(t.close)
        caps = t.command('a', 'CAPABILITY')[0]
        self.assertIn(b' LOGINDISABLED ', caps)
        self.assertNotIn(b'AUTH=LOGIN', caps)
        for tag, text in [('b', 'LOGIN test "%s"' % TEST_PASSWORD), ('c', 'AUTHENTICATE LOGIN')]:
            started = time.monotonic()
            reply = t.command(tag, text)
            self.assertEqual(len(reply), 1)
            self.assertTrue(reply[0].startswith(tag.encode() + b' NO [PRIVACYREQUIRED]'), reply)
            self.assertLess(time.monotonic() - started, 0.9)
        self.assertEqual(t.command('d', 'STARTTLS'), [b'd OK begin TLS negotiation now'])
        t.starttls()
        caps = t.command('e', 'CAPABILITY')[0]
        self.assertIn(b'AUTH=LOGIN', caps)
        self.assertNotIn(b'LOGINDISABLED', caps)
        self.assertEqual(t.command('f', 'LOGIN test "%s"' % TEST_PASSWORD), [b"f OK LOGIN completed 'test'"])
        server.stop()

    def test_connections_over_the_limit_hear_bye(self):
        server = self.start([('MAXSERVERS', '1')])
        held = []

        def admitted():
            # The start-up probes may still hold the one place for a moment.
            t = ImapTalk(server.ports['imap'])
            self.addCleanup(t.close)
            held.append(t)
            return t.greeting.startswith(b'* OK')
        self.assertTrue(wait_for(admitted, 10))

        def refused():
            with socket.create_connection(('127.0.0.1', server.ports['imap']), timeout=10) as s:
                return s.recv(1000).startswith(b'* BYE')
        self.assertTrue(wait_for(refused, 10))
        server.stop()


if __name__ == '__main__':
    unittest.main()
