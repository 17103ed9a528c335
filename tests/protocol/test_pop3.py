"""POP3 through the real program: mail that SMTP delivered comes back exactly
as sent, marked messages go only at QUIT, TLS, and real clients."""

import os
import poplib
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from mailtesthelp import (RawPop, add_account, debug_log, inbox_usage, make_tls_key, send_mail,
                          stored_messages)
from wdharness import TEST_PASSWORD, TEST_USER, WdServer, wait_for

PASSWORD = 'pop-secret'


def body_of(lines):
    """The body lines after the header's blank line."""
    return lines[lines.index(b'') + 1:]


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Pop3Session(unittest.TestCase):
    """One server for every test of the class; each test has its own account."""

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        for name in ('bodies', 'edges', 'boxes', 'dropped', 'shared', 'tls', 'clients', 'uidl'):
            add_account(cls.server, name, PASSWORD)
        add_account(cls.server, 'off', PASSWORD, disabled=True)
        add_account(cls.server, 'nopop', PASSWORD, rights='fffffffe')
        make_tls_key(cls.server)
        cls.server.start()
        cls.port = cls.server.ports['pop3']

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def deliver(self, user, bodies):
        for i, body in enumerate(bodies):
            send_mail(self.server, user + '@localhost', b'Subject: m%d\r\n\r\n' % i + body)
        self.assertTrue(wait_for(lambda: len(stored_messages(self.server, user)) == len(bodies)))

    def pop(self, user):
        return RawPop(self.port).login(user, PASSWORD)

    def test_bodies_come_back_as_sent(self):
        bodies = [
            b'.\r\n..x\r\n.\r\nend\r\n',
            b'8-bit caf\xc3\xa9 \xff\xfe\x80\r\n',
            b'a' * 20000 + b'\r\nafter the long line\r\n',
            b'',
            b'one\r\ntwo\r\nthree\r\nfour\r\n',
        ]
        self.deliver('bodies', bodies)
        files = stored_messages(self.server, 'bodies')
        poplib._MAXLINE = 100000
        p = poplib.POP3('127.0.0.1', self.port, timeout=30)
        p.user('bodies')
        p.pass_(PASSWORD)
        for number, body in enumerate(bodies, 1):
            with self.subTest(body=body[:20]):
                _, lines, _ = p.retr(number)
                self.assertEqual(body_of(lines), body.split(b'\r\n')[:-1] if body else [])
                _, top0, _ = p.top(number, 0)
                self.assertEqual(top0, lines[:lines.index(b'') + 1])
                _, top2, _ = p.top(number, 2)
                self.assertEqual(top2, lines[:lines.index(b'') + 3])
        p.quit()

        # On the wire: the stored file as it is, then one "." line.
        raw = self.pop('bodies')
        for number, path in enumerate(files, 1):
            with open(path, 'rb') as f:
                stored = f.read()
            self.assertTrue(stored.endswith(b'\r\n'))
            first, sent = raw.multi('RETR %d' % number)
            self.assertEqual(first, '+OK message %d follows' % number)
            self.assertEqual(sent, stored)
        # TOP sends the long line whole, as one line.
        first, sent = raw.multi('TOP 3 1')
        self.assertEqual(sent.split(b'\r\n\r\n', 1)[1], b'a' * 20000 + b'\r\n')
        # A count beyond every body, 32 bits or not, sends the whole message.
        for count in ('4294967295', '18446744073709551615'):
            first, sent = raw.multi('TOP 5 ' + count)
            with open(files[4], 'rb') as f:
                self.assertEqual(sent, f.read(), count)
        raw.quit()

    def test_commands_and_their_errors(self):
        self.deliver('edges', [b'first\r\n', b'second message\r\n', b'third\r\n'])
        sizes = [os.path.getsize(p) for p in stored_messages(self.server, 'edges')]
        usage = inbox_usage(self.server, 'edges')

        p = RawPop(self.port)
        # No APOP time stamp: there is no APOP.
        self.assertEqual(p.greeting, '+OK POP3 Harrowin-MAIL')
        for line, reply in [('STAT', '-ERR invalid command'), ('RETR 1', '-ERR invalid command'),
                            ('NOOP', '+OK no operation'), ('RSET', '+OK reset done'),
                            ('USER edges', '+OK enter password'), ('USER edges', '-ERR invalid command')]:
            self.assertEqual(p.cmd(line), reply, line)
        started = time.monotonic()
        self.assertEqual(p.cmd('PASS wrong'), '-ERR invalid userid/password')
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        # PASS again, without a new USER.
        self.assertEqual(p.cmd('PASS ' + PASSWORD), "+OK logged in 'edges'")
        self.assertEqual(p.cmd('STAT'), '+OK 3 %d' % sum(sizes))
        first, listing = p.multi('LIST')
        self.assertEqual(first, '+OK 3 messages')
        self.assertEqual(listing, b''.join(b'%d %d\r\n' % (i, s) for i, s in enumerate(sizes, 1)))
        for line, reply in [
                ('LIST 7', '-ERR invalid message number'),
                ('LIST 0', '-ERR invalid message number'),
                ('LIST 99999999999', '-ERR invalid message number'),
                ('LIST 2', '+OK 2 %d' % sizes[1]),
                ('DELE 0', '-ERR invalid message number'),
                ('DELE', '-ERR invalid message number'),
                ('RETR x', '-ERR invalid message number'),
                # A line count that overflows is refused, not read as 0.
                ('TOP 1 99999999999999999999', '-ERR invalid message number'),
                ('DELE 2', '+OK message 2 deleted'),
                ('DELE 2', '-ERR invalid message number (already deleted)'),
                ('LIST 2', '-ERR invalid message number (already deleted)'),
                ('RETR 2', '-ERR invalid message number (already deleted)'),
                ('TOP 2 0', '-ERR invalid message number (already deleted)'),
                ('UIDL 2', '-ERR invalid message number (already deleted)'),
                # One message less, the same total size.
                ('STAT', '+OK 2 %d' % sum(sizes)),
                ('XYZZY', '-ERR invalid command')]:
            self.assertEqual(p.cmd(line), reply, line)
        first, listing = p.multi('LIST')
        # The listing still shows the marked message.
        self.assertEqual(first, '+OK 3 messages')
        self.assertEqual(listing, b'1 %d\r\n2 %d\r\n3 %d\r\n' % tuple(sizes))
        self.assertEqual(p.cmd('RSET'), '+OK reset done')
        first, text = p.multi('RETR 2')
        self.assertIn(b'second message', text)
        self.assertEqual(p.cmd('QUIT'), '+OK closing connection')
        self.assertTrue(p.closed_by_peer())
        p.close()
        self.assertEqual(len(stored_messages(self.server, 'edges')), 3)

        # DELE, then QUIT removes the message and its size from the usage.
        p = self.pop('edges')
        self.assertEqual(p.cmd('DELE 1'), '+OK message 1 deleted')
        self.assertEqual(p.quit(), '+OK closing connection')
        self.assertEqual(len(stored_messages(self.server, 'edges')), 2)
        self.assertEqual(inbox_usage(self.server, 'edges'), usage - sizes[0])

        # QUIT right after USER.
        p = RawPop(self.port)
        p.cmd('USER edges')
        self.assertEqual(p.quit(), '+OK closing connection')

    def test_capa_and_unique_ids(self):
        self.deliver('uidl', [b'a\r\n', b'b\r\n'])
        p = RawPop(self.port)
        first, capa = p.multi('CAPA')
        self.assertEqual(first, '+OK capability listing follows')
        self.assertEqual(capa, b'UIDL\r\nUSER\r\nTOP\r\nPIPELINING\r\nSTLS\r\n')
        p.login('uidl', PASSWORD)
        first, ids = p.multi('UIDL')
        ids = [line.split(b' ')[1] for line in ids.split(b'\r\n') if line]
        self.assertEqual(len(set(ids)), 2)
        for i in ids:
            self.assertTrue(1 <= len(i) <= 70 and all(0x21 <= c <= 0x7e for c in i), i)
        self.assertEqual(p.cmd('UIDL 2'), '+OK 2 ' + ids[1].decode())
        p.quit()
        # The same ids in the next session.
        p = self.pop('uidl')
        self.assertEqual(p.multi('UIDL')[1].split(b'\r\n')[0].split(b' ')[1], ids[0])
        p.quit()

    def test_repeated_stored_ids_fall_back_to_uids(self):
        # Two messages sharing one stored id, and one with a blank in it.
        self.deliver('boxes', [b'x\r\n', b'y\r\n', b'z\r\n'])
        files = stored_messages(self.server, 'boxes')
        for path, id_ in zip(files, (b'same@x', b'same@x', b'has blank@x')):
            with open(path + '.ctl', 'rb') as f:
                status = f.read()
            head, _, _ = status.partition(b'<')
            with open(path + '.ctl', 'wb') as f:
                f.write(head + b'<' + id_ + b'>\r\n')
        p = self.pop('boxes')
        ids = [line.split(b' ')[1] for line in p.multi('UIDL')[1].split(b'\r\n') if line]
        p.quit()
        self.assertEqual(len(set(ids)), 3)
        for i, path in zip(ids, files):
            self.assertRegex(i.decode(), r'^\d+\.%d$' % int(os.path.basename(path)))

    def test_other_mailbox_is_never_changed_and_bad_names_list_nothing(self):
        self.deliver('dropped', [b'keep me\r\n'])
        p = RawPop(self.port)
        p.cmd('USER dropped!inbox')
        self.assertEqual(p.cmd('PASS ' + PASSWORD), "+OK logged in 'dropped'")
        self.assertEqual(p.cmd('STAT')[:6], '+OK 1 ')
        self.assertEqual(p.cmd('DELE 1'), '+OK message 1 deleted')
        self.assertEqual(p.quit(), '+OK closing connection')
        self.assertEqual(len(stored_messages(self.server, 'dropped')), 1)

        before = sorted(os.listdir(self.server.path('mail')))
        for box in ('../x/inbox', '/x', 'a//b', '..'):
            with self.subTest(box=box):
                p = RawPop(self.port)
                p.cmd('USER dropped!' + box)
                self.assertTrue(p.cmd('PASS ' + PASSWORD).startswith('+OK logged in'))
                self.assertEqual(p.cmd('STAT'), '+OK 0 0')
                p.quit()
        self.assertEqual(sorted(os.listdir(self.server.path('mail'))), before)
        self.assertFalse(os.path.exists(self.server.path('x')))

        # DELE, then the connection drops: nothing is removed.
        p = self.pop('dropped')
        self.assertEqual(p.cmd('DELE 1'), '+OK message 1 deleted')
        p.close()
        time.sleep(0.2)
        p = self.pop('dropped')
        self.assertEqual(p.cmd('STAT')[:6], '+OK 1 ')
        p.quit()

    def test_two_sessions_deleting_one_message_count_it_once(self):
        self.deliver('shared', [b'one\r\n', b'two two\r\n'])
        sizes = [os.path.getsize(p) for p in stored_messages(self.server, 'shared')]
        usage = inbox_usage(self.server, 'shared')
        a, b = self.pop('shared'), self.pop('shared')
        for p in (a, b):
            self.assertEqual(p.cmd('DELE 1'), '+OK message 1 deleted')
        self.assertEqual(a.quit(), '+OK closing connection')
        self.assertEqual(b.quit(), '+OK closing connection')
        self.assertEqual(len(stored_messages(self.server, 'shared')), 1)
        self.assertEqual(inbox_usage(self.server, 'shared'), usage - sizes[0])

        # A message that went after the listing is no message any more.
        send_mail(self.server, 'shared@localhost', b'Subject: 3\r\n\r\nthree\r\n')
        self.assertTrue(wait_for(lambda: len(stored_messages(self.server, 'shared')) == 2))
        a = self.pop('shared')
        first, second = stored_messages(self.server, 'shared')
        os.unlink(first)
        for line in ('RETR 1', 'TOP 1 0', 'LIST 1'):
            self.assertEqual(a.cmd(line), '-ERR invalid message number', line)
        # A removal that fails is told at QUIT.
        self.assertEqual(a.cmd('DELE 2'), '+OK message 2 deleted')
        os.unlink(second)
        os.mkdir(second)
        with open(os.path.join(second, 'pinned'), 'w'):
            pass
        self.assertEqual(a.quit(), '-ERR some deleted messages not removed')

    def test_refused_accounts(self):
        for user, reply in [('off', '-ERR account is disabled'), ('nopop', '-ERR account has no access')]:
            with self.subTest(user=user):
                p = RawPop(self.port)
                p.cmd('USER ' + user)
                # The state is told only to a client that knows the password.
                self.assertEqual(p.cmd('PASS wrong'), '-ERR invalid userid/password')
                self.assertEqual(p.cmd('PASS ' + PASSWORD), reply)
                self.assertEqual(p.cmd('STAT'), '-ERR invalid command')
                p.quit()

    def test_stls(self):
        self.deliver('tls', [b'secret body\r\n'])
        p = poplib.POP3('127.0.0.1', self.port, timeout=30)
        p.stls(client_context())
        self.assertNotIn('STLS', p.capa())
        p.user('tls')
        p.pass_(PASSWORD)
        self.assertEqual(p.stat()[0], 1)
        self.assertIn(b'secret body', b'\r\n'.join(p.retr(1)[1]))
        p.quit()

        # A command sent in the STLS packet never runs, in the clear or under TLS.
        plain = RawPop(self.port)
        plain.sock.sendall(b'STLS\r\nUSER tls\r\n')
        self.assertEqual(plain.line(), '+OK Begin TLS negotiation')
        secure = RawPop(sock=client_context().wrap_socket(plain.sock), greeting=False)
        # Still waiting for USER: the smuggled one did not count.
        self.assertEqual(secure.cmd('PASS ' + PASSWORD), '-ERR invalid command')
        self.assertEqual(secure.cmd('STLS'), '-ERR invalid command')
        secure.login('tls', PASSWORD)
        secure.quit()

        result = subprocess.run(
            ['openssl', 's_client', '-starttls', 'pop3', '-connect', '127.0.0.1:%d' % self.port,
             '-quiet', '-ign_eof'],
            input=b'USER tls\r\nPASS %s\r\nSTAT\r\nQUIT\r\n' % PASSWORD.encode(),
            capture_output=True, timeout=30)
        self.assertIn(b"+OK logged in 'tls'", result.stdout)
        self.assertIn(b'+OK 1 ', result.stdout)

    def test_curl_and_fetchmail(self):
        self.deliver('clients', [b'for curl\r\n', b'second\r\n'])
        url = 'pop3://127.0.0.1:%d/' % self.port
        curl = ['curl', '-sS', '--max-time', '30', '-u', 'clients:' + PASSWORD]
        result = subprocess.run(curl + [url + '1'], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'for curl', result.stdout)
        result = subprocess.run(curl + [url], capture_output=True, timeout=60)
        sizes = [os.path.getsize(p) for p in stored_messages(self.server, 'clients')]
        self.assertEqual(result.stdout, b'1 %d\r\n2 %d\r\n' % tuple(sizes))

        with tempfile.TemporaryDirectory(prefix='wdfetch-') as home:
            out = os.path.join(home, 'out')
            os.mkdir(out)
            rc = os.path.join(home, 'fetchmailrc')
            with open(rc, 'w') as f:
                # Plain USER and PASS ("sslproto" empty: no STLS), the
                # messages kept on the server and their ids remembered.
                f.write('set no syslog\n'
                        'poll 127.0.0.1 protocol pop3 port %d uidl\n'
                        '  user "clients" password "%s" keep sslproto ""\n'
                        '  mda "sh -c \'cat > %s/$$\'"\n' % (self.port, PASSWORD, out))
            os.chmod(rc, 0o600)
            env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
            for run, expected in ((1, 2), (2, 2)):
                result = subprocess.run(['fetchmail', '-f', rc, '--idfile', os.path.join(home, 'ids')],
                                        env=env, capture_output=True, timeout=60)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertEqual(len(os.listdir(out)), expected, (run, result.stdout, result.stderr))
            texts = b''
            for name in os.listdir(out):
                with open(os.path.join(out, name), 'rb') as f:
                    texts += f.read()
            self.assertIn(b'for curl', texts)
            self.assertIn(b'second', texts)
        self.assertEqual(len(stored_messages(self.server, 'clients')), 2)


class Pop3Secure(unittest.TestCase):
    def test_pop3s_port_and_busy_refusal(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        make_tls_key(server)
        # The POP3 port is the POP3S port: TLS from the first byte.
        server.config_port('wdmail.txt', 'POP3S_PORT', 'pop3')
        server.config('wdmail.txt', 'MAXSERVERS', '2')
        server.start()

        def sent():
            # The start-up probes hold connection slots for a moment.
            try:
                send_mail(server, 'test@localhost', 'Subject: s\r\n\r\nover tls\r\n')
                return True
            except smtplib.SMTPServerDisconnected:
                return False
        self.assertTrue(wait_for(sent))
        self.assertTrue(wait_for(lambda: stored_messages(server, 'test')))
        p = poplib.POP3_SSL('127.0.0.1', server.ports['pop3'], context=client_context(), timeout=30)
        self.assertIn(b'(SSL-[', p.getwelcome())
        self.assertNotIn('STLS', p.capa())
        p.user(TEST_USER)
        p.pass_(TEST_PASSWORD)
        self.assertIn(b'over tls', b'\r\n'.join(p.retr(1)[1]))
        # Over the connection limit: a POP3 refusal in the clear, then the
        # close. (Connections of the start-up probe may still hold a slot.)
        held, refusal = [], b''
        for _ in range(4):
            s = socket.create_connection(('127.0.0.1', server.ports['pop3']), timeout=20)
            s.settimeout(0.5)
            try:
                refusal = s.recv(1000)
                s.close()
                break
            except socket.timeout:
                # Admitted: the server waits for the TLS handshake.
                s.settimeout(20)
                held.append(client_context().wrap_socket(s))
        self.assertEqual(refusal, b'-ERR too many connections, try again later\r\n')
        for s in held:
            s.close()
        p.quit()
        server.stop()


class Pop3Actions(unittest.TestCase):
    def test_action_scripts_run_before_the_message_goes_out(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        scripts = server.path('scripts')
        os.mkdir(scripts)
        with open(os.path.join(scripts, 'log.wds'), 'w') as f:
            f.write('do {log(server action ran)}\n')
        users = server.path('users', 'test')
        os.makedirs(users)
        with open(os.path.join(users, 'action.wds'), 'w') as f:
            f.write('do {log(account action ran)}\n')
        # Newest first: the missing one runs first, is logged, and the rest go on.
        with open(os.path.join(server.data, 'wdmail.txt'), 'a') as f:
            f.write('SYMBOL /=ACTION ../scripts/log.wds\nSYMBOL /=ACTION ../scripts/missing.wds\n'
                    'USERROOT ../users\n')
        server.start()
        send_mail(server, 'test@localhost', 'Subject: a\r\n\r\nacted on\r\n')
        self.assertTrue(wait_for(lambda: stored_messages(server, 'test')))
        p = RawPop(server.ports['pop3']).login(TEST_USER, TEST_PASSWORD)
        self.assertNotIn('action ran', debug_log(server))
        first, text = p.multi('RETR 1')
        self.assertIn(b'acted on', text)
        log = debug_log(server)
        self.assertIn('missing.wds', log)
        # Either the script's own line or the engine's note that it ran.
        self.assertTrue('server action ran' in log or "'../scripts/log.wds'" in log, log)
        self.assertTrue('account action ran' in log or "test/action.wds'" in log, log)
        p.quit()
        server.stop()


if __name__ == '__main__':
    unittest.main()
