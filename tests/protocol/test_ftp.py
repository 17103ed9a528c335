"""FTP through the real program with ftplib, curl and lftp: logins, listings,
transfers in both modes, TLS, resumed transfers, data-address checks and
hostile paths."""

import ftplib
import glob
import hashlib
import io
import os
import re
import socket
import subprocess
import unittest

from wdharness import TEST_PASSWORD, TEST_USER, WdServer, wait_for

CURL = '/usr/bin/curl'
LFTP = '/usr/bin/lftp'


def make_certificate(server):
    """A key and self-signed certificate for the server's TLS."""
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                    '-nodes', '-days', '2', '-subj', '/CN=localhost',
                    '-keyout', server.path('data', 'server.key'),
                    '-out', server.path('data', 'server.crt')], check=True, capture_output=True)


def add_account(server, name, password, state=0, rights='ffffffff'):
    digest = hashlib.md5(password.encode()).hexdigest()
    with open(server.path('data', 'accounts'), 'a') as f:
        f.write('%s:{MD5}%s:%d:0:0:root::0:0:%s::%s:0:ffffffff:0:0\n' % (name, digest, state, rights, name))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class FtpServerCase(unittest.TestCase):
    """One server for the class; the test account's home is /~test."""

    config = {}

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        make_certificate(cls.server)
        for key, value in cls.config.items():
            cls.server.config('wdftp.txt', key, value)
        cls.prepare(cls.server)
        cls.server.start()
        cls.port = cls.server.ports['ftp']
        cls.home = cls.server.path('home', TEST_USER)

    @classmethod
    def prepare(cls, server):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def login(self, tls=False):
        f = (ftplib.FTP_TLS if tls else ftplib.FTP)(timeout=30)
        f.connect('127.0.0.1', self.port)
        f.login(TEST_USER, TEST_PASSWORD)
        self.addCleanup(f.close)
        return f

    def assert_upload_aborted(self, f, target):
        """The upload's answer is 426 and `target` keeps its old content."""
        with self.assertRaises(ftplib.error_temp) as e:
            f.voidresp()
        self.assertEqual(str(e.exception), '426 Connection closed; transfer aborted')
        self.assertEqual(read(target), b'old content')
        self.assertEqual([n for n in os.listdir(self.home) if n.startswith('.FTP')], [])

    def fetch(self, f, name, rest=None):
        out = io.BytesIO()
        f.retrbinary('RETR ' + name, out.write, rest=rest)
        return out.getvalue()


class FtpPlain(FtpServerCase):
    @classmethod
    def prepare(cls, server):
        write(server.path('inetpub', 'welcome.msg'), b'Welcome to the test server.  \r\nSecond line\n')
        add_account(server, 'off', 'offpass', state=1)
        add_account(server, 'noftp', 'noftppass', rights='fffffff7')
        write(server.path('outside', 'secret.txt'), b'top secret')

    def test_welcome_and_logins(self):
        f = ftplib.FTP(timeout=30)
        welcome = f.connect('127.0.0.1', self.port)
        self.assertEqual(welcome.split('\n'),
                         ['220-Harrowin-FTP please login', '220-Welcome to the test server.',
                          '220-Second line', '220 '])
        f.close()
        # The account's state is told only to a client that knows the password.
        rows = [('test', 'wrong', '500 invalid userid/password'),
                ('off', 'offpass', '500 account is disabled'),
                ('off', 'wrong', '500 invalid userid/password'),
                ('noftp', 'noftppass', '500 account has no access'),
                ('noftp', 'wrong', '500 invalid userid/password')]
        for user, password, expected in rows:
            with self.subTest(user=user, password=password):
                f = ftplib.FTP(timeout=30)
                f.connect('127.0.0.1', self.port)
                with self.assertRaises(ftplib.error_perm) as e:
                    f.login(user, password)
                self.assertEqual(str(e.exception), expected)
                f.close()
        f = ftplib.FTP(timeout=30)
        f.connect('127.0.0.1', self.port)
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd('USER anonymous')
        self.assertEqual(str(e.exception), '500 anonymous FTP is not allowed')
        f.close()

    def test_transfers_listings_and_counters(self):
        f = self.login()
        self.assertEqual(f.pwd(), '/~' + TEST_USER)
        self.assertIn('MDTM', f.sendcmd('FEAT'))
        f.voidcmd('TYPE I')
        f.storbinary('STOR one.txt', io.BytesIO(b'0123456789'))
        f.storbinary('STOR two.txt', io.BytesIO(b'x' * 20))
        self.assertEqual(read(os.path.join(self.home, 'one.txt')), b'0123456789')
        self.assertEqual(self.fetch(f, 'one.txt'), b'0123456789')
        f.set_pasv(False)
        self.assertEqual(self.fetch(f, 'two.txt'), b'x' * 20)
        f.set_pasv(True)
        self.assertEqual(f.sendcmd('SIZE one.txt'), '213 10')
        self.assertRegex(f.sendcmd('MDTM one.txt'), r'^213 \d{14}\.000$')
        lines = []
        f.retrlines('LIST', lines.append)
        self.assertTrue(any(re.match(r'^-rw-r--r-- +2 +\? +\? +10 \w{3} [ \d]\d \d\d:\d\d one\.txt$', l)
                            for l in lines), lines)
        self.assertTrue(any(l.startswith('drwxr-xr-x') and l.endswith(' public_ftp') for l in lines), lines)
        self.assertLessEqual({'one.txt', 'two.txt'}, set(f.nlst('*.txt')))
        self.assertNotIn('public_ftp', f.nlst('*.txt'))
        # Directories, rename and delete.
        self.assertEqual(f.sendcmd('MKD sub'), '257 Made directory')
        self.assertEqual(f.sendcmd('CWD sub'), '250 "/~test/sub"')
        self.assertEqual(f.sendcmd('CDUP'), '200 "/~test"')
        self.assertEqual(f.sendcmd('CDUP'), '200 "/~test"')  # a home stays
        self.assertEqual(f.sendcmd('RNFR one.txt'), '350 Enter to name')
        self.assertEqual(f.sendcmd('RNTO sub/moved.txt'), '250 Renamed file')
        self.assertEqual(read(os.path.join(self.home, 'sub', 'moved.txt')), b'0123456789')
        # An existing target is not replaced.
        f.sendcmd('RNFR two.txt')
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd('RNTO sub/moved.txt')
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd('RMD sub')
        self.assertEqual(f.sendcmd('DELE sub/moved.txt'), '250 Deleted file')
        self.assertEqual(f.sendcmd('RMD sub'), '250 Removed directory')
        # A missing name is shown as the client's path, never the server's.
        rows = [('CWD nowhere', "550 Directory does not exist '/~test/nowhere'"),
                ('SIZE sub', "550 File does not exist '/~test/sub'"),
                ('MDTM /~test/none.txt', "550 File does not exist '/~test/none.txt'")]
        for command, expected in rows:
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd(command)
                self.assertEqual(str(e.exception), expected)
        self.assertEqual(f.sendcmd('TYPE i'), '200 ok (type ascii)')
        # Two uploads of 10 and 20 bytes, two downloads of 10 and 20 bytes.
        self.assertEqual(f.quit(), '221-Total bytes uploaded: 30 (2 files), downloaded: 30 (2 files)\n'
                                   '221 Goodbye!')
        log = ''
        for path in glob.glob(self.server.path('logs', 'ftp*.log')):
            if 'debug' not in path:
                with open(path, errors='replace') as logfile:
                    log += logfile.read()
        self.assertRegex(log, r'localhost - test \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                              r'"RETR one\.txt" 0 10\n')
        self.assertNotIn(TEST_PASSWORD, log)

    def test_listing_options_before_a_path(self):
        write(os.path.join(self.home, 'tree', 'inner', 'leaf.txt'), b'leaf')
        write(os.path.join(self.home, 'tree', 'top.txt'), b'top')
        f = self.login()
        f.cwd('tree')
        rows = [('LIST -a inner', ['leaf.txt']), ('LIST -la ./inner', ['leaf.txt']), ('LIST -a', ['inner', 'top.txt']),
                ('NLST -l inner', ['leaf.txt']), ('NLST -a inner', ['leaf.txt']), ('LIST', ['inner', 'top.txt'])]
        for command, names in rows:
            with self.subTest(command=command):
                lines = []
                f.retrlines(command, lines.append)
                self.assertEqual([l.split()[-1] for l in lines], names)

    def test_recursive_downloads_of_a_home_with_sub_folders(self):
        files = {'r/one.txt': b'one', 'r/sub/two.txt': b'two', 'r/sub/deeper/three.txt': b'three'}
        for name, data in files.items():
            write(os.path.join(self.home, name), data)
        # wget's path is taken from the login folder, the home.
        url = 'ftp://%s:%s@127.0.0.1:%d/r/' % (TEST_USER, TEST_PASSWORD, self.port)
        clients = {
            'ncftpget': ['ncftpget', '-R', '-P', str(self.port), '-u', TEST_USER, '-p', TEST_PASSWORD,
                         '127.0.0.1', '.', '/~test/r'],
            'wget': ['wget', '-q', '-r', '-nH', url],
            'lftp': [LFTP, '-c', 'set ftp:ssl-allow no; open -u %s,%s -p %d 127.0.0.1; mirror /~test/r r'
                     % (TEST_USER, TEST_PASSWORD, self.port)],
        }
        for name, command in clients.items():
            with self.subTest(client=name):
                here = os.path.join(self.server.tmp, 'recursive-' + name)
                os.makedirs(here)
                subprocess.run(command, cwd=here, capture_output=True, timeout=120)
                got = {}
                for folder, _, names in os.walk(here):
                    for n in names:
                        path = os.path.join(folder, n)
                        if not n.endswith('.tar') and not n.startswith('.listing'):
                            got[os.path.relpath(path, here)] = read(path)
                self.assertEqual(got, files)

    def test_tls_with_protected_data_both_modes(self):
        f = self.login(tls=True)
        f.prot_p()
        f.storbinary('STOR tls.bin', io.BytesIO(os.urandom(1)))
        payload = os.urandom(300000)
        f.storbinary('STOR tls.bin', io.BytesIO(payload))
        self.assertEqual(self.fetch(f, 'tls.bin'), payload)
        f.set_pasv(False)
        self.assertEqual(self.fetch(f, 'tls.bin'), payload)
        names = f.nlst()
        self.assertIn('tls.bin', names)
        # PROT C: the data connections run in the clear again.
        f.prot_c()
        f.set_pasv(True)
        self.assertEqual(self.fetch(f, 'tls.bin'), payload)
        f.quit()

    def test_tls_upload_without_close_notify_fails(self):
        target = os.path.join(self.home, 'cut.bin')
        write(target, b'old content')
        f = self.login(tls=True)
        f.prot_p()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR cut.bin')
        conn.sendall(os.urandom(50000))
        # The socket closes without a TLS close_notify: maybe cut short.
        conn.close()
        self.assert_upload_aborted(f, target)
        f.quit()

    def test_ftps_uploads_arrive_whole(self):
        ftps_uploads(self, 'ftp')

    def test_curl_and_lftp(self):
        local = os.path.join(self.server.tmp, 'curl-up.bin')
        payload = os.urandom(70000)
        write(local, payload)
        # Paths of a URL are relative to the login directory, the home.
        base = 'ftp://127.0.0.1:%d/' % self.port
        auth = ['-u', '%s:%s' % (TEST_USER, TEST_PASSWORD), '-sS', '--max-time', '60']
        subprocess.run([CURL] + auth + ['-T', local, base + 'curl.bin'], check=True)
        out = subprocess.run([CURL] + auth + [base + 'curl.bin'], check=True, capture_output=True).stdout
        self.assertEqual(out, payload)
        # Explicit TLS, required for control and data.
        out = subprocess.run([CURL] + auth + ['--ssl-reqd', '-k', base + 'curl.bin'], check=True,
                             capture_output=True).stdout
        self.assertEqual(out, payload)
        # Active mode (this curl's TLS on an active data connection does not start).
        out = subprocess.run([CURL] + auth + ['--ftp-port', '127.0.0.1', base + 'curl.bin'], check=True,
                             capture_output=True).stdout
        self.assertEqual(out, payload)
        listing = subprocess.run([CURL] + auth + ['-l', base], check=True, capture_output=True, text=True).stdout
        self.assertIn('curl.bin', listing.split())
        # lftp over TLS: put, rename, list, get, remove.
        fetched = os.path.join(self.server.tmp, 'lftp-back.bin')
        script = ('set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; '
                  'set net:max-retries 1; set net:timeout 30; '
                  'open -u %s,%s -p %d 127.0.0.1; cd /~test; put %s -o lftp.bin; mv lftp.bin lftp2.bin; '
                  'cls -1; get lftp2.bin -o %s; rm lftp2.bin; bye'
                  % (TEST_USER, TEST_PASSWORD, self.port, local, fetched))
        r = subprocess.run([LFTP, '-c', script], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, HOME=self.server.tmp))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('lftp2.bin', r.stdout.split())
        self.assertEqual(read(fetched), payload)
        self.assertFalse(os.path.exists(os.path.join(self.home, 'lftp2.bin')))

    def test_resumed_download_and_upload(self):
        f = self.login()
        f.voidcmd('TYPE I')
        write(os.path.join(self.home, 'resume.bin'), b'0123456789')
        self.assertEqual(self.fetch(f, 'resume.bin', rest=4), b'456789')
        with self.assertRaises(ftplib.error_perm) as e:
            self.fetch(f, 'resume.bin', rest=11)
        self.assertTrue(str(e.exception).startswith('554'))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd('REST 12abc')
        self.assertTrue(str(e.exception).startswith('501'))
        f.storbinary('STOR resume.bin', io.BytesIO(b'XYZ'), rest=4)
        self.assertEqual(read(os.path.join(self.home, 'resume.bin')), b'0123XYZ')
        # APPE with a name appends.
        f.storbinary('APPE resume.bin', io.BytesIO(b'!!'))
        self.assertEqual(read(os.path.join(self.home, 'resume.bin')), b'0123XYZ!!')
        f.quit()

    def test_failed_upload_keeps_the_old_file(self):
        target = os.path.join(self.home, 'keep.txt')
        write(target, b'old content')
        f = self.login()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR keep.txt')
        conn.sendall(b'new partial content')
        # An abortive close: the upload did not end cleanly.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
        conn.close()
        self.assert_upload_aborted(f, target)
        # Without a data connection nothing is changed either.
        with self.assertRaises(ftplib.error_temp) as e:
            f.sendcmd('STOR keep.txt')
        self.assertTrue(str(e.exception).startswith('425'))
        with self.assertRaises(ftplib.error_temp):
            f.sendcmd('RETR keep.txt')
        self.assertEqual(read(target), b'old content')
        f.quit()

    def test_command_during_download_ends_it(self):
        size = 32 << 20
        with open(os.path.join(self.home, 'large.bin'), 'wb') as f:
            f.truncate(size)
        f = self.login()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('RETR large.bin')
        self.addCleanup(conn.close)
        got = len(conn.recv(65536))
        f.sock.sendall(b'ABOR\r\n')
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        self.assertLess(got, size)
        with self.assertRaises(ftplib.error_perm) as e:
            f.voidresp()
        self.assertEqual(str(e.exception), '550 Transfer error')
        self.assertEqual(f.voidcmd('NOOP'), '200 No op')
        f.quit()

    def test_data_addresses_only_of_the_client(self):
        f = self.login()
        for command in ('PORT 10,0,0,1,200,10', 'EPRT |1|10.0.0.1|51210|', 'LPRT 4,4,10,0,0,1,2,200,10'):
            with self.subTest(command=command):
                with self.assertRaises(ftplib.error_perm) as e:
                    f.sendcmd(command)
                self.assertTrue(str(e.exception).startswith('500'))
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd('EPRT |2|::1|5000|')
        self.assertTrue(str(e.exception).startswith('522'))
        write(os.path.join(self.home, 'data.txt'), b'for the client only')
        # EPRT in the form of RFC 2428 from the client's own address.
        with socket.create_server(('127.0.0.1', 0)) as listener:
            f.sendcmd('EPRT |1|127.0.0.1|%d|' % listener.getsockname()[1])
            f.sendcmd('TYPE I')
            f.putcmd('RETR data.txt')
            self.assertTrue(f.getresp().startswith('150'))
            conn, _ = listener.accept()
            with conn:
                self.assertEqual(conn.makefile('rb').read(), b'for the client only')
            self.assertTrue(f.voidresp().startswith('226'))
        # A passive port refuses a connection from another address.
        host, port = ftplib.parse227(f.sendcmd('PASV'))
        stranger = socket.socket()
        stranger.bind(('127.0.0.2', 0))
        stranger.connect((host, port))
        f.putcmd('RETR data.txt')
        stranger.settimeout(30)
        try:
            self.assertEqual(stranger.recv(100), b'')
        except ConnectionResetError:
            pass
        stranger.close()
        with socket.create_connection((host, port), timeout=30) as conn:
            self.assertTrue(f.getresp().startswith('150'))
            self.assertEqual(conn.makefile('rb').read(), b'for the client only')
        self.assertTrue(f.voidresp().startswith('226'))
        f.quit()

    def test_hostile_paths_stay_beneath_the_root(self):
        outside = self.server.path('outside')
        os.symlink(outside, os.path.join(self.home, 'out'))
        os.symlink(os.path.join(outside, 'secret.txt'), os.path.join(self.home, 'escape.txt'))
        f = self.login()
        f.voidcmd('TYPE I')
        names = ['out', 'out/secret.txt', 'escape.txt', '../../outside/secret.txt', '/../../outside/secret.txt',
                 '/~test/../../outside/secret.txt', '../../data/accounts', '/~test/../../../data']
        for name in names:
            for command in ('RETR', 'SIZE', 'MDTM', 'LIST', 'NLST', 'CWD', 'STOR', 'DELE', 'RMD', 'MKD',
                            'RNFR'):
                with self.subTest(command=command, name=name):
                    try:
                        if command in ('RETR', 'LIST', 'NLST'):
                            out = io.BytesIO()
                            f.retrbinary('%s %s' % (command, name), out.write)
                            self.assertNotIn(b'secret', out.getvalue())
                            self.assertNotIn(b'top secret', out.getvalue())
                        elif command == 'STOR':
                            f.storbinary('STOR ' + name, io.BytesIO(b'planted'))
                        else:
                            f.sendcmd('%s %s' % (command, name))
                            if command == 'RNFR':
                                f.sendcmd('RNTO planted-rename')
                    except ftplib.error_perm as e:
                        self.assertRegex(str(e), r'^5\d\d')
        self.assertEqual(sorted(os.listdir(outside)), ['secret.txt'])
        self.assertEqual(read(os.path.join(outside, 'secret.txt')), b'top secret')
        self.assertTrue(os.path.exists(self.server.path('data', 'accounts')))
        # A NUL inside a name never cuts it short.
        f.putcmd('RETR escape.txt\0.ok')
        with self.assertRaises(ftplib.error_perm) as e:
            f.getresp()
        self.assertEqual(str(e.exception), '500 invalid command')
        f.quit()


# Tries of each FTPS upload; the acceptance run sets more.
FTPS_TRIES = int(os.environ.get('WD_FTPS_TRIES', '2'))


def ftps_uploads(case, scheme):
    """curl and lftp upload over FTPS with TLS 1.3 and 1.2 ('ftp': explicit,
    'ftps': implicit); every file must arrive byte for byte."""
    sizes = {'200k': os.urandom(200000), '5m': os.urandom(5 << 20)}
    for label, payload in sizes.items():
        write(os.path.join(case.server.tmp, label + '.bin'), payload)
    versions = {'1.3': (['--tlsv1.3'], 'NORMAL:-VERS-ALL:+VERS-TLS1.3'),
                '1.2': (['--tlsv1.2', '--tls-max', '1.2'], 'NORMAL:-VERS-ALL:+VERS-TLS1.2')}
    for version, (curlflags, priority) in versions.items():
        for label, payload in sizes.items():
            local = os.path.join(case.server.tmp, label + '.bin')
            for attempt in range(FTPS_TRIES):
                name = 'up-%s-%s-%d.bin' % (version, label, attempt)
                with case.subTest(client='curl', tls=version, size=label, attempt=attempt):
                    r = subprocess.run([CURL, '-sS', '-k', '--ssl-reqd', '--max-time', '120'] + curlflags +
                                       ['-u', '%s:%s' % (TEST_USER, TEST_PASSWORD), '-T', local,
                                        '%s://127.0.0.1:%d/%s' % (scheme, case.port, name)],
                                       capture_output=True, text=True)
                    case.assertEqual(r.returncode, 0, r.stderr)
                    case.assertEqual(read(os.path.join(case.home, name)), payload)
                name = 'lftp-' + name
                with case.subTest(client='lftp', tls=version, size=label, attempt=attempt):
                    script = ('set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; '
                              'set ssl:priority "%s"; set net:max-retries 1; set net:timeout 60; '
                              'open -u %s,%s %s://127.0.0.1:%d; cd /~test; put %s -o %s; bye'
                              % (priority, TEST_USER, TEST_PASSWORD, scheme, case.port, local, name))
                    r = subprocess.run([LFTP, '-c', script], capture_output=True, text=True, timeout=180,
                                       env=dict(os.environ, HOME=case.server.tmp))
                    case.assertEqual(r.returncode, 0, r.stderr)
                    case.assertEqual(read(os.path.join(case.home, name)), payload)


class FtpImplicitTls(FtpServerCase):
    """A tree whose FTP port is its FTPS port; anonymous access allowed."""

    @classmethod
    def setUpClass(cls):
        cls.config = {'NOANONYMOUS': '0'}
        super().setUpClass()

    @classmethod
    def prepare(cls, server):
        server.config_port('wdftp.txt', 'FTPS_PORT', 'ftp')
        server.extra_port('passive')
        server.config_port('wdftp.txt', 'PASVPORTS', lambda ports: '%d-%d' % (ports['passive'], ports['passive']))

    def test_curl_ftps(self):
        base = 'ftps://127.0.0.1:%d/' % self.port
        auth = ['-u', '%s:%s' % (TEST_USER, TEST_PASSWORD), '-sS', '-k', '--max-time', '60']
        write(os.path.join(self.home, 'implicit.txt'), b'over implicit TLS')
        r = subprocess.run([CURL, '-v'] + auth + [base + 'implicit.txt'], check=True, capture_output=True)
        self.assertEqual(r.stdout, b'over implicit TLS')
        # The passive port comes from the configured range.
        self.assertIn(b'(|||%d|)' % self.server.ports['passive'], r.stderr)
        upload = os.path.join(self.server.tmp, 'up.txt')
        write(upload, b'uploaded')
        subprocess.run([CURL] + auth + ['-T', upload, base + 'up.txt'], check=True)
        self.assertEqual(read(os.path.join(self.home, 'up.txt')), b'uploaded')
        # Anonymous sessions read the site root and change nothing.
        out = subprocess.run([CURL, '-sS', '-k', '--max-time', '60', base + 'index.html'], check=True,
                             capture_output=True).stdout
        self.assertEqual(out, read(self.server.path('inetpub', 'index.html')))
        r = subprocess.run([CURL, '-sS', '-k', '--max-time', '60', '-T', upload, base + 'up.txt'],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(self.server.path('inetpub', 'up.txt')))

    def test_ftps_uploads_arrive_whole(self):
        ftps_uploads(self, 'ftps')


class FtpCertificateLogin(FtpServerCase):
    """LEVEL 2: after STLS a verified client certificate names the account."""

    config = {'LEVEL': '2', 'CAFILE': '../data/ca.crt'}

    @classmethod
    def prepare(cls, server):
        # The CA files of the pair that serves every TLS connection: the mail
        # file's, whose services take TLS first.
        server.config('wdmail.txt', 'CAFILE', '../data/ca.crt')
        data = server.path('data')

        def openssl(*args):
            subprocess.run(['openssl'] + list(args), check=True, capture_output=True, cwd=data)
        ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
        openssl('req', '-x509', *ec, '-days', '2', '-subj', '/CN=Test CA', '-keyout', 'ca.key', '-out', 'ca.crt')
        openssl('req', '-new', *ec, '-subj', '/CN=test', '-keyout', 'client.key', '-out', 'client.csr')
        openssl('x509', '-req', '-in', 'client.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
                '-days', '2', '-out', 'client.crt')
        # The same name, signed by nobody the server trusts.
        openssl('req', '-x509', *ec, '-days', '2', '-subj', '/CN=test', '-keyout', 'rogue.key', '-out', 'rogue.crt')

    def stls_then_pwd(self, certificate):
        import ssl
        sock = socket.create_connection(('127.0.0.1', self.port), timeout=30)
        self.addCleanup(sock.close)
        control = sock.makefile('rb')
        self.assertTrue(control.readline().startswith(b'220'))
        sock.sendall(b'STLS\r\n')
        self.assertEqual(control.readline(), b'200 Go ahead\r\n')
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if certificate:
            context.load_cert_chain(self.server.path('data', certificate + '.crt'),
                                    self.server.path('data', certificate + '.key'))
        try:
            tls = context.wrap_socket(sock)
            self.addCleanup(tls.close)
            tls.sendall(b'PWD\r\n')
            return tls.makefile('rb').readline()
        except (ssl.SSLError, ConnectionError):
            return b''

    def test_certificate_names_the_account(self):
        self.assertEqual(self.stls_then_pwd('client'), b'257 "/~test"\r\n')
        self.assertFalse(self.stls_then_pwd('rogue').startswith(b'257'))
        self.assertEqual(self.stls_then_pwd(None), b'530 expected userid\r\n')


class FtpBusy(unittest.TestCase):
    def test_connection_over_the_limit_gets_421(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdftp.txt', 'MAXSERVERS', '1')
        server.start()
        # The start-up probe holds the one place until it is reaped.
        held = []

        def hold():
            s = socket.create_connection(('127.0.0.1', server.ports['ftp']), timeout=30)
            if s.makefile('rb').readline().startswith(b'220'):
                held.append(s)
                return True
            s.close()
            return False
        self.assertTrue(wait_for(hold, 20))
        first = held[0]
        self.addCleanup(first.close)
        second = socket.create_connection(('127.0.0.1', server.ports['ftp']), timeout=30)
        self.addCleanup(second.close)
        self.assertTrue(second.makefile('rb').readline().startswith(b'421 '))
        first.close()
        server.stop()


if __name__ == '__main__':
    unittest.main()
