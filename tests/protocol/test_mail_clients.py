"""Mail clients against the real program: SMTP AUTH with neomutt, an upload
into an empty folder with offlineimap3, a new account's INBOX, the wait
before a login, and the login-failure penalty shared by every protocol."""

import base64
import ftplib
import glob
import hashlib
import http.client
import imaplib
import nntplib
import os
import poplib
import re
import shlex
import shutil
import ssl
import smtplib
import socket
import subprocess
import threading
import time
import unittest

from imaptalk import ImapTalk
from wdharness import WdServer, SOURCE_DIR, TEST_USER, TEST_PASSWORD, ADMIN_USER, wait_for


def add_account(server, name, password):
    stored = '{MD5}' + hashlib.md5(password.encode()).hexdigest()
    with open(server.path('data', 'accounts'), 'a') as f:
        f.write('%s:%s:0:0:0:root::0:0:ffffffff::%s:0:ffffffff:0:0\n' % (name, stored, name))


def main_logs(server):
    text = b''
    for path in glob.glob(server.path('logs', '*.log')):
        if '-debug' not in path:
            with open(path, 'rb') as f:
                text += f.read()
    return text


def runsh_certificate(data):
    """Makes the key and certificate into `data` with run.sh's own command."""
    with open(os.path.join(SOURCE_DIR, 'run.sh')) as f:
        script = f.read()
    command = re.search(r'openssl req .*?2>/dev/null', script, re.S).group(0)
    root = os.path.dirname(data)
    subprocess.run(['bash', '-c', 'root=%s; %s' % (shlex.quote(root), command)],
                   check=True, capture_output=True, timeout=60)


def connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(('127.0.0.1', port))
    return s


class MailClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdmail.txt', 'STARTTLS', '1')
        runsh_certificate(cls.server.data)
        add_account(cls.server, 'fresh', 'fresh-pw')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def scratch(self):
        d = os.path.join(self.server.tmp, 'client-%d' % len(os.listdir(self.server.tmp)))
        os.makedirs(d)
        return d

    def offlineimap_conf(self, home, host, folder, tls):
        """An offlineimaprc in `home` syncing `folder` of the test account."""
        conf = os.path.join(home, 'offlineimaprc')
        with open(conf, 'w') as f:
            f.write('[general]\naccounts = A\nmetadata = %s/meta\n\n'
                    '[Account A]\nlocalrepository = L\nremoterepository = R\n\n'
                    '[Repository L]\ntype = Maildir\nlocalfolders = %s/mail\n\n'
                    '[Repository R]\ntype = IMAP\nremotehost = %s\nremoteport = %d\n'
                    'remoteuser = %s\nremotepass = %s\nssl = no\n%s'
                    'folderfilter = lambda f: f == "%s"\n'
                    % (home, home, host, self.server.ports['imap'], TEST_USER, TEST_PASSWORD, tls, folder))
        return conf

    def test_neomutt_sends_with_auth_login(self):
        home = self.scratch()
        rc = os.path.join(home, 'muttrc')
        with open(rc, 'w') as f:
            f.write('set smtp_url = "smtp://%s@127.0.0.1:%d/"\n' % (TEST_USER, self.server.ports['smtp']))
            f.write('set smtp_pass = "%s"\n' % TEST_PASSWORD)
            f.write('set smtp_authenticators = "login"\n')
            f.write('set from = "test@localhost"\nset ssl_starttls = no\nset ssl_force_tls = no\n')
            f.write('set record = ""\nset folder = "%s"\nset spoolfile = ""\n' % home)
        env = dict(os.environ, HOME=home, MUTT_NOSYSRC='1')
        result = subprocess.run(['neomutt', '-n', '-F', rc, '-s', 'auth login', 'test@localhost'],
                                input=b'sent through AUTH LOGIN\n', env=env,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        inbox = self.server.path('mail', 'test', 'inbox')

        def arrived():
            for p in glob.glob(os.path.join(inbox, '*')):
                if os.path.basename(p).isdigit():
                    with open(p, 'rb') as f:
                        if b'sent through AUTH LOGIN' in f.read():
                            return True
            return False
        self.assertTrue(wait_for(arrived))

    def test_smtp_auth_advertised_prompted_and_refused(self):
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.ehlo('client.test')
            self.assertIn('LOGIN', s.esmtp_features.get('auth', ''))
            self.assertEqual(s.docmd('AUTH', 'LOGIN'), (334, b'VXNlcm5hbWU6'))
            self.assertEqual(s.docmd(base64.b64encode(b'test').decode()), (334, b'UGFzc3dvcmQ6'))
            self.assertEqual(s.docmd(base64.b64encode(b'wrong').decode()),
                             (535, b'5.7.8 Authentication credentials invalid'))
            # smtplib's own LOGIN follows the prompts.
            self.assertEqual(s.login(TEST_USER, TEST_PASSWORD)[0], 235)

    def test_offlineimap_uploads_into_an_empty_folder(self):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        m.login(TEST_USER, TEST_PASSWORD)
        self.assertEqual(m.create('Sent')[0], 'OK')

        def validity():
            m.select('Sent')
            return m.response('UIDVALIDITY')[1]

        # The validity of an empty folder holds across a change of the clock's second.
        first, second = validity(), int(time.time())
        self.assertTrue(wait_for(lambda: int(time.time()) > second, 5))
        self.assertEqual(validity(), first)
        m.logout()

        home = self.scratch()
        maildir = os.path.join(home, 'mail', 'Sent')
        for sub in ('cur', 'new', 'tmp'):
            os.makedirs(os.path.join(maildir, sub))
        conf = self.offlineimap_conf(home, '127.0.0.1', 'Sent', 'starttls = no\n')
        program = shutil.which('offlineimap3') or 'offlineimap'
        # The first sync records the empty folder's validity; a message sent
        # later (another second) is uploaded under the same one.
        for run in range(2):
            if run == 1:
                now = int(time.time())
                self.assertTrue(wait_for(lambda: int(time.time()) > now, 5))
                with open(os.path.join(maildir, 'cur', '1700000000.1.host:2,S'), 'wb') as f:
                    f.write(b'From: test@localhost\r\nTo: x@example.org\r\nSubject: sent\r\n'
                            b'Message-ID: <sent-1@localhost>\r\n\r\nbody\r\n')
            result = subprocess.run([program, '-o', '-u', 'basic', '-c', conf],
                                    capture_output=True, timeout=120, cwd=home)
            output = result.stdout + result.stderr
            self.assertEqual(result.returncode, 0, output)
            self.assertNotIn(b'UID validity', output)
            self.assertNotIn(b'ERROR', output)
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        m.login(TEST_USER, TEST_PASSWORD)
        self.assertEqual(m.select('Sent'), ('OK', [b'1']))
        m.logout()

    def test_offlineimap_over_starttls_again_and_again(self):
        # The client reads on one thread and writes on another: anything the
        # server sends unasked right after the handshake once garbled or
        # lost its first command under TLS in a few runs out of ten.
        home = self.scratch()
        os.makedirs(os.path.join(home, 'mail'))
        conf = self.offlineimap_conf(home, 'localhost', 'INBOX', 'starttls = yes\nsslcacertfile = %s\n'
                                     % self.server.path('data', 'server.crt'))
        program = shutil.which('offlineimap3') or 'offlineimap'
        for run in range(12):
            with self.subTest(run=run):
                result = subprocess.run([program, '-o', '-u', 'basic', '-c', conf],
                                        capture_output=True, timeout=120, cwd=home)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output[-2000:])
                self.assertNotIn(b'ERROR', output)

    def test_run_sh_certificate_names_localhost_and_its_address(self):
        # Once trusted, the certificate passes a client's name check for both.
        context = ssl.create_default_context(cafile=self.server.path('data', 'server.crt'))
        for name in ('localhost', '127.0.0.1'):
            with self.subTest(name=name):
                s = socket.create_connection(('127.0.0.1', self.server.ports['imap']), timeout=30)
                f = s.makefile('rb')
                f.readline()
                s.sendall(b'a STARTTLS\r\n')
                self.assertEqual(f.readline(), b'a OK begin TLS negotiation now\r\n')
                with context.wrap_socket(s, server_hostname=name) as t:
                    t.sendall(b'b NOOP\r\n')
                    self.assertEqual(t.recv(100), b'b OK NOOP completed\r\n')

    def test_new_account_has_an_inbox(self):
        t = ImapTalk(self.server.ports['imap'])
        self.addCleanup(t.close)
        self.assertEqual(t.command('a', 'LOGIN fresh fresh-pw')[-1], b"a OK LOGIN completed 'fresh'")
        self.assertIn(b'* LIST () "/" "INBOX"', t.command('b', 'LIST "" *'))
        self.assertEqual(t.command('c', 'CREATE INBOX'), [b'c NO CREATE mailbox exists'])
        t.send('d APPEND INBOX {6}\r\n')
        self.assertTrue(t.line().startswith(b'+ '))
        t.send('Hi\r\n\r\n\r\n')
        self.assertRegex(t.line(), rb'^d OK \[APPENDUID \d+ 1\] APPEND completed$')
        self.assertIn(b'* 1 EXISTS', t.command('e', 'SELECT INBOX'))

    def test_before_a_login_only_timeout_is_waited(self):
        # A server of its own: a TIMEOUT short enough to show within the test
        # would cut the other tests' clients between two commands on a busy machine.
        server = WdServer(wait_for=['imap'])
        self.addCleanup(server.cleanup)
        server.config('wdmail.txt', 'TIMEOUT', '10')
        server.start()
        idle = ImapTalk(server.ports['imap'], timeout=120)
        self.addCleanup(idle.close)
        # The 30 minutes are for users who logged in.
        self.assertEqual(idle.line(), b'* BYE autologout, idle for too long')
        self.assertTrue(idle.closed(30))
        user = ImapTalk(server.ports['imap'])
        self.addCleanup(user.close)
        user.command('a', 'LOGIN %s "%s"' % (TEST_USER, TEST_PASSWORD))
        self.assertFalse(user.closed(15))
        self.assertEqual(user.command('b', 'NOOP'), [b'b OK NOOP completed'])
        server.stop()


class LoginPenalty(unittest.TestCase):
    """Guesses from one address are slowed on every connection and every
    protocol at once; another address logs in at full speed."""

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_guesses_from_one_address_are_slowed_across_connections(self):
        stop = threading.Event()
        answered = {'imap': [], 'pop3': []}
        lock = threading.Lock()

        def guess(kind, number):
            port = self.server.ports[kind]
            try:
                s = connect_from('127.0.0.2', port)
            except OSError:
                return
            f = s.makefile('rb')
            f.readline()
            attempt = 0
            try:
                while not stop.is_set():
                    attempt += 1
                    if kind == 'imap':
                        s.sendall(b'a LOGIN test guess-%d-%d\r\n' % (number, attempt))
                    else:
                        s.sendall(b'USER test\r\nPASS guess-%d-%d\r\n' % (number, attempt))
                        f.readline()
                    reply = f.readline()
                    if not reply:
                        return
                    with lock:
                        answered[kind].append(reply)
            except OSError:
                pass
            finally:
                s.close()

        threads = [threading.Thread(target=guess, args=('imap' if i % 2 else 'pop3', i), daemon=True)
                   for i in range(20)]
        started = time.monotonic()
        for t in threads:
            t.start()
        # Meanwhile another address logs in, one login after the other.
        logins = 0
        for _ in range(10):
            m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
            if m.login(TEST_USER, TEST_PASSWORD)[0] == 'OK':
                logins += 1
            m.logout()
        self.assertEqual(logins, 10)
        self.assertTrue(wait_for(lambda: time.monotonic() - started >= 8, 20))
        stop.set()
        for t in threads:
            t.join(60)
        with lock:
            counts = {kind: len(replies) for kind, replies in answered.items()}
            replies = answered['imap'] + answered['pop3']
        # Each connection alone would guess about once a second: 160 here.
        # Which protocol's guesses get the address's slots is the arrival
        # order's business; each answered one was checked and logged.
        self.assertGreaterEqual(sum(counts.values()), 1)
        self.assertLessEqual(sum(counts.values()), 40)
        self.assertTrue(all(b'invalid' in r for r in replies), replies[:3])

        def logged():
            log = main_logs(self.server)
            return {'imap': log.count(b"IMAP login failed from 127.0.0.2 for 'test'"),
                    'pop3': log.count(b"POP3 login failed from 127.0.0.2 for 'test'")}
        self.assertTrue(wait_for(lambda: all(logged()[k] >= counts[k] for k in counts), 20), (logged(), counts))
        # A check whose answer was not read yet when the guessers stopped
        # is logged too: at most one a connection.
        self.assertLessEqual(sum(logged().values()), sum(counts.values()) + len(threads), (logged(), counts))
        # Never the password.
        self.assertNotIn(b'guess-', main_logs(self.server))

    def test_every_protocol_logs_its_failures(self):
        source = '127.0.0.3'
        ports = self.server.ports
        s = connect_from(source, ports['smtp'])
        with smtplib.SMTP() as c:
            c.sock = s
            c.file = None
            c.getreply()
            c.ehlo('client.test')
            self.assertEqual(c.docmd('AUTH LOGIN ' + base64.b64encode(b'smtpuser').decode())[0], 334)
            self.assertEqual(c.docmd(base64.b64encode(b'no').decode())[0], 535)
        f = ftplib.FTP()
        f.sock = connect_from(source, ports['ftp'])
        f.af = socket.AF_INET
        f.file = f.sock.makefile('r', encoding='latin-1')
        f.welcome = f.getresp()
        with self.assertRaises(ftplib.error_perm):
            f.login('ftpuser', 'no')
        f.close()
        n = connect_from(source, ports['nntp'])
        nf = n.makefile('rb')
        nf.readline()
        n.sendall(b'AUTHINFO USER nntpuser\r\n')
        nf.readline()
        n.sendall(b'AUTHINFO PASS no\r\n')
        self.assertTrue(nf.readline().startswith(b'481'))
        n.close()
        h = connect_from(source, ports['admin'])
        h.sendall(b'GET /wardpanel/ HTTP/1.0\r\nHost: localhost\r\nAuthorization: Basic ' +
                  base64.b64encode(ADMIN_USER.encode() + b':no') + b'\r\n\r\n')
        self.assertIn(b' 401 ', h.makefile('rb').readline())
        h.close()
        log = main_logs(self.server)
        for line in [b"SMTP login failed from 127.0.0.3 for 'smtpuser'",
                     b"FTP login failed from 127.0.0.3 for 'ftpuser'",
                     b"NNTP login failed from 127.0.0.3 for 'nntpuser'",
                     b"HTTP login failed from 127.0.0.3 for '%s'" % ADMIN_USER.encode()]:
            self.assertIn(line, log)


if __name__ == '__main__':
    unittest.main()
