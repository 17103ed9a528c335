"""Test harness: runs a real wdmailtray in a temporary installation tree.

`WdServer` copies serverroot/ into a temporary folder, gives every service a
free loopback port in the configuration files, starts wdmailtray from
WD_BINARY_DIR, waits until the listening ports accept, and stops it with
`wdmailtray --menu exit`, checking that the program ended within a few
seconds and without an error status.

    with WdServer() as server:
        smtplib.SMTP('127.0.0.1', server.ports['smtp'])
"""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get('WD_SOURCE_DIR') or os.path.abspath(
    os.path.join(os.path.dirname(__file__), '..', '..'))
BINARY_DIR = os.environ.get('WD_BINARY_DIR', '')
BINARY = os.path.join(BINARY_DIR, 'wdmailtray')

# Configuration key of each service's port and the file that holds it.
PORT_KEYS = {
    'smtp': ('wdmail.txt', 'SMTP_PORT'),
    'pop3': ('wdmail.txt', 'POP3_PORT'),
    'imap': ('wdmail.txt', 'IMAP_PORT'),
    'qmtp': ('wdmail.txt', 'QMTP_PORT'),
    'http': ('wdweb.txt', 'HTTP_PORT'),
    'admin': ('wdweb.txt', 'ADMIN_PORT'),
    'ftp': ('wdftp.txt', 'FTP_PORT'),
    'tftp': ('wdftp.txt', 'TFTP_PORT'),
    'nntp': ('wdnews.txt', 'NNTP_PORT'),
}

# The TCP services whose listeners the program starts; start() waits for these.
LISTENING = ['smtp', 'pop3', 'imap', 'http', 'admin', 'ftp', 'nntp']

# The password of the test account of serverroot/data/accounts.
TEST_USER = 'test'
TEST_PASSWORD = 'wendrake-test'

# The administrator of the administration pages, and the password the
# harness gives it (the tree's own matches nothing).
ADMIN_USER = 'root'
ADMIN_PASSWORD = 'wendrake-admin'
WARDPANEL = os.path.join(BINARY_DIR, 'wardpanel')
STATS = os.path.join(BINARY_DIR, 'stats')

STOP_SECONDS = 10


def set_account_password(accounts_path, user, password):
    """Stores `password` ("{MD5}" form) for `user` in an accounts file."""
    with open(accounts_path, encoding='latin-1') as f:
        lines = f.read().split('\n')
    digest = hashlib.md5(password.encode('latin-1')).hexdigest()
    for i, line in enumerate(lines):
        fields = line.split(':')
        if len(fields) > 1 and fields[0].lower() == user.lower():
            fields[1] = '{MD5}' + digest
            lines[i] = ':'.join(fields)
    with open(accounts_path, 'w', encoding='latin-1') as f:
        f.write('\n'.join(lines))


def install_wardpanel(root):
    """Copies the built administration and statistics programs into a tree,
    as run.sh does, and gives the administrator ADMIN_PASSWORD."""
    directory = os.path.join(root, 'inetpub', 'wardpanel')
    for program, name in ((WARDPANEL, 'wardpanel.cgi'), (STATS, 'stats.cgi')):
        if os.path.exists(program):
            os.makedirs(directory, exist_ok=True)
            shutil.copy(program, os.path.join(directory, name))
    set_account_password(os.path.join(root, 'data', 'accounts'), ADMIN_USER, ADMIN_PASSWORD)
    openssl = shutil.which('openssl')
    link = os.path.join(root, 'server', 'openssl')
    if openssl and not os.path.lexists(link):
        os.symlink(openssl, link)


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def port_accepts(port, timeout=0.5, address='127.0.0.1'):
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(condition, seconds=10):
    """Polls `condition` until it holds or `seconds` pass; its last answer."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def set_config_line(path, key, value):
    """Replaces the line of `key` in a configuration file (or appends it)."""
    with open(path, encoding='latin-1') as f:
        text = f.read()
    line = key if value is None else '%s %s' % (key, value)
    pattern = re.compile(r'^%s(?:[ \t].*)?$' % re.escape(key), re.M)
    if pattern.search(text):
        text = pattern.sub(lambda m: line, text, count=1)
    else:
        if not text.endswith('\n'):
            text += '\n'
        text += line + '\n'
    with open(path, 'w', encoding='latin-1') as f:
        f.write(text)


_isolation = None


def isolation_prefix(tmp, hostname='localhost'):
    """A command prefix that runs the program with its own /etc/resolv.conf
    naming only 127.0.0.1, so no name look-up of a test can reach the
    machine's name server, and with `hostname` as the machine's name, so no
    test depends on this machine's; empty where namespaces are not allowed."""
    global _isolation
    resolv = os.path.join(tmp, 'resolv.conf')
    with open(resolv, 'w') as f:
        f.write('nameserver 127.0.0.1\n')
    prefix = ['unshare', '-m', '-u', '--', 'sh', '-c',
              'mount --bind "$0" /etc/resolv.conf && hostname "$1" && shift && exec "$@"',
              resolv, hostname]
    if _isolation is None:
        try:
            probe = subprocess.run(prefix + ['true'], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=10)
            _isolation = probe.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _isolation = False
    return prefix if _isolation else []


class WdServer:
    """One wdmailtray in a temporary installation tree."""

    def __init__(self, env=None, wait_for=None):
        if not os.path.exists(BINARY):
            raise unittest.SkipTest('wdmailtray is not built in %r' % BINARY_DIR)
        self.tmp = tempfile.mkdtemp(prefix='wdtest-')
        self.root = os.path.join(self.tmp, 'root')
        shutil.copytree(os.path.join(SOURCE_DIR, 'serverroot'), self.root)
        self.data = os.path.join(self.root, 'data')
        install_wardpanel(self.root)
        self.env = dict(os.environ)
        # Pages are printed, never opened in a browser.
        self.env.pop('DISPLAY', None)
        self.env.pop('WAYLAND_DISPLAY', None)
        if env:
            self.env.update(env)
        self.wait_for = LISTENING if wait_for is None else wait_for
        self.proc = None
        # The machine name the program sees (where namespaces are allowed).
        self.hostname = 'localhost'
        self.output_path = os.path.join(self.tmp, 'wdmailtray.out')
        self.assign_ports()

    # --- tree and configuration ---

    def assign_ports(self):
        # Forwarding ports added by add_forward stay as they are.
        self.ports = {k: v for k, v in getattr(self, 'ports', {}).items() if k.startswith('forward')}
        for name, (filename, key) in PORT_KEYS.items():
            kind = socket.SOCK_DGRAM if name == 'tftp' else socket.SOCK_STREAM
            port = free_port(kind)
            while port in self.ports.values():
                port = free_port(kind)
            self.ports[name] = port
            set_config_line(os.path.join(self.data, filename), key, str(port))

    def config(self, filename, key, value=''):
        """Sets a line `key value` (value None: the key alone) in data/filename."""
        set_config_line(os.path.join(self.data, filename), key, value)

    def add_forward(self, target):
        """Adds a forwarding port (a PROXY line to `target`, "host:port") on a
        free port; start() waits for it. Answers the port."""
        port = free_port()
        while port in self.ports.values():
            port = free_port()
        name = 'forward%d' % port
        self.ports[name] = port
        self.wait_for = list(self.wait_for) + [name]
        with open(os.path.join(self.data, 'wdweb.txt'), 'a', encoding='latin-1') as f:
            f.write('\nPROXY %d %s\n' % (port, target))
        return port

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    # --- running ---

    def start(self, timeout=30):
        for attempt in range(3):
            if getattr(self, 'output', None):
                self.output.close()
            self.output = open(self.output_path, 'ab')
            command = isolation_prefix(self.tmp, self.hostname) + [BINARY, '--root', self.root]
            self.proc = subprocess.Popen(command, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=self.output,
                                         stderr=subprocess.STDOUT)
            if self.wait_ready(timeout):
                return self
            # A port taken by someone else between choosing and binding: again.
            self.kill()
            self.assign_ports()
        raise AssertionError('wdmailtray did not start:\n' + self.read_output())

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        waiting = list(self.wait_for)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError('wdmailtray ended at start (%s):\n%s'
                                     % (self.proc.returncode, self.read_output()))
            waiting = [s for s in waiting if not port_accepts(self.ports[s])]
            if not waiting and os.path.exists(self.path('data', 'wdmailtray.sock')):
                return True
            time.sleep(0.1)
        return False

    def menu(self, item, *args, env=None, timeout=60):
        """Runs `wdmailtray --menu item`; answers the CompletedProcess."""
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run([BINARY, '--root', self.root, '--menu', item] + list(args),
                              env=e, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_end(self, seconds=STOP_SECONDS):
        """Waits for the program's end; answers its exit status."""
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError('wdmailtray did not end within %s s:\n%s'
                                 % (seconds, self.read_output()))

    def stop(self, seconds=STOP_SECONDS):
        """Exit through the tray menu; checks the end and the exit status."""
        if not self.running():
            return
        started = time.monotonic()
        result = self.menu('exit', timeout=seconds + 5)
        status = self.wait_end(seconds)
        elapsed = time.monotonic() - started
        if result.returncode != 0 or status != 0:
            raise AssertionError('exit gave %s, program status %s:\n%s%s'
                                 % (result.returncode, status, result.stderr, self.read_output()))
        return elapsed

    def kill(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if getattr(self, 'output', None):
            self.output.close()

    def read_output(self):
        try:
            with open(self.output_path, errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def close(self):
        """Stops the program (checking its exit) and removes its tree either way."""
        try:
            self.stop()
        finally:
            self.cleanup()

    def __enter__(self):
        if not self.running():
            self.start()
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is None:
                self.stop()
        finally:
            self.cleanup()
        return False
