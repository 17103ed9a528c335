"""Test harness: runs a real wdmailtray in a temporary installation tree.

`WdServer` copies serverroot/ into a temporary folder, gives every service a
free loopback port in the configuration files, starts wdmailtray from
WD_BINARY_DIR, waits until the program says it listens on those ports (its
banner, which needs no look into the process: a program given file
capabilities with setcap closes /proc/PID/fd to its own user), and stops it
with `wdmailtray --menu exit`, checking that the program ended within a few
seconds and without an error status. Whatever way a start or a run ends (a
failed start, an exception, Ctrl-C, SIGTERM), the program's process group is
killed and its temporary tree removed: the program by start() itself when the
start fails (the tree stays for a test that starts again), both by close(),
cleanup() or the with block, and at the latest when Python exits.

    with WdServer() as server:
        smtplib.SMTP('127.0.0.1', server.ports['smtp'])

Ports come from below the kernel's ephemeral range, so no outgoing connection
of the machine can take one, and each is reserved for the life of the WdServer
by an abstract socket named after it, so no other harness hands it out twice.
A port that something else of the machine holds anyway shows in the program's
start-up line "... cannot listen on ADDRESS:PORT ..."; start() then gives that
service a new port and starts again. Every setting derived from a port must
be made with config_port() (not config() with a number), so that such a
restart rewrites it too; on_ports() callbacks move what lives outside the tree.
"""

import atexit
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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

# The switch that turns a service off, and its value when the tree has none.
SWITCHES = {
    'smtp': ('wdmail.txt', 'NOSMTP', 0), 'pop3': ('wdmail.txt', 'NOPOP', 0),
    'imap': ('wdmail.txt', 'NOIMAP', 0), 'qmtp': ('wdmail.txt', 'NOQMTP', 1),
    'http': ('wdweb.txt', 'NOHTTP', 0), 'ftp': ('wdftp.txt', 'NOFTP', 0),
    'tftp': ('wdftp.txt', 'NOTFTP', 0), 'nntp': ('wdnews.txt', 'NONEWS', 0),
}

# How long a start may take on a loaded two-core machine before it counts as hung.
START_SECONDS = 180
# Starts tried when ports clash with other programs of the machine.
START_ATTEMPTS = 5
# The program's start-up line for a listener that could not bind.
CLASH = re.compile(r'cannot listen on [^ :]+:(\d+)')
# The program's banner, printed once its listeners are up: a heading, then
# "  NAME ADDRESS:PORT" a line (" (UDP)" after a datagram port).
BANNER = 'Wendrake listens on:\n'
LISTED = re.compile(r'  \S.* \S+:(\d+)( \(UDP\))?$')

# The password of the test account of serverroot/data/accounts.
TEST_USER = 'test'
TEST_PASSWORD = 'wendrake-test'

# The administrator of the administration pages, and the password the
# harness gives it (the tree's own matches nothing).
ADMIN_USER = 'root'
ADMIN_PASSWORD = 'wendrake-admin'
WARDPANEL = os.path.join(BINARY_DIR, 'wardpanel')
STATS = os.path.join(BINARY_DIR, 'stats')

# Past the 20 s the program itself gives threads that do not stop: a hang, not slowness.
STOP_SECONDS = 30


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
    """A loopback port that nothing listens on right now (from the ephemeral
    range: for peers of a test, not for the program's own services)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def _test_port_range():
    """Ports below the ephemeral range, where no connect() picks a port."""
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    low = max(low, 12000)
    return max(10000, low - 12000), low - 1


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            # As the program binds: a connection in TIME_WAIT is no clash.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(('127.0.0.1', port))
            return True
        except OSError:
            return False


def reserve_port(kind=socket.SOCK_STREAM, avoid=()):
    """(port, reservation): a loopback port outside the ephemeral range that
    is free now, and the abstract socket that keeps every other harness of
    the machine from choosing it until the reservation is closed."""
    low, high = _test_port_range()
    for _ in range(1000):
        port = random.randint(low, high)
        if port in avoid:
            continue
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            holder.bind('\0wendrake-test-port-%d' % port)
        except OSError:
            holder.close()
            continue
        if _bindable(port, kind):
            return port, holder
        holder.close()
    raise AssertionError('no free loopback port in %d-%d' % (low, high))


def descriptor_links(pid):
    """What each descriptor of process `pid` names ("socket:[inode]", a
    path), or None once it is gone or when its descriptors are closed to us
    (a program given file capabilities, run by an ordinary user)."""
    links = []
    try:
        for fd in os.listdir('/proc/%d/fd' % pid):
            try:
                links.append(os.readlink('/proc/%d/fd/%s' % (pid, fd)))
            except OSError:
                continue
    except OSError:
        return None
    return links


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds (empty once it is gone,
    or when descriptor_links() cannot see them)."""
    return {link[8:-1] for link in descriptor_links(pid) or [] if link.startswith('socket:[')}


def owned_ports(pid):
    """{('tcp'|'udp', port)} that process `pid` listens on (TCP in LISTEN,
    UDP bound), from /proc. One read of the kernel's tables can miss a row
    when other sockets come and go meanwhile: poll for what must be there."""
    inodes = socket_inodes(pid)
    found = set()
    for proto, table in (('tcp', '/proc/net/tcp'), ('udp', '/proc/net/udp')):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) < 10 or fields[9] not in inodes:
                continue
            if proto == 'tcp' and fields[3] != '0A':
                continue
            found.add((proto, int(fields[1].rsplit(':', 1)[1], 16)))
    return found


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


def read_until(read, expected, seconds=30):
    """Calls `read` until it answers `expected` or `seconds` pass; its last
    answer (for what one read can get wrong, as /proc/net/tcp can)."""
    answers = []
    wait_for(lambda: answers.append(read()) or answers[-1] == expected, seconds)
    return answers[-1]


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
                                   capture_output=True, timeout=30)
            _isolation = probe.returncode == 0
            why = probe.stderr.decode(errors='replace').strip()
        except (OSError, subprocess.TimeoutExpired) as e:
            _isolation = False
            why = str(e)
        if not _isolation:
            # Said aloud: a machine's set-up check treats it as a failure.
            sys.stderr.write('wdharness: no isolation (%s): the program sees this machine\'s '
                             'host name and name servers\n' % why)
    return prefix if _isolation else []


# Servers started and not yet cleaned up: whatever ends the Python program
# (an exception in a bench, Ctrl-C) ends theirs and removes their trees.
_live = set()


@atexit.register
def _cleanup_live():
    for server in list(_live):
        server.cleanup()


def _terminated(signum, frame):
    # As Ctrl-C: through every finally block and unittest's own stop.
    raise KeyboardInterrupt('signal %d' % signum)


def _catch_sigterm():
    """A SIGTERM (`timeout`, `kill`) to a Python program that left it at its
    default ends it through its clean-up, which stops its servers."""
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _terminated)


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
        self.wait_for = wait_for
        self.proc = None
        self.reservations = {}
        self.port_settings = []
        self.port_callbacks = []
        self.forwards = []
        # The machine name the program sees (where namespaces are allowed).
        self.hostname = 'localhost'
        self.output_path = os.path.join(self.tmp, 'wdmailtray.out')
        self.assign_ports()

    # --- tree and configuration ---

    def assign_ports(self, names=None):
        """Gives the services `names` (default: all) new reserved ports and
        rewrites every setting made from a port."""
        if not hasattr(self, 'ports'):
            self.ports, self.kinds = {}, {}
            for name in PORT_KEYS:
                self.kinds[name] = socket.SOCK_DGRAM if name == 'tftp' else socket.SOCK_STREAM
                filename, key = PORT_KEYS[name]
                self.port_settings.append((filename, key, lambda ports, n=name: str(ports[n])))
        for name in (self.kinds if names is None else names):
            old = self.reservations.pop(name, None)
            port, self.reservations[name] = reserve_port(self.kinds[name], set(self.ports.values()))
            if old:
                old.close()
            self.ports[name] = port
        self.write_port_settings()

    def write_port_settings(self):
        proxies = []
        for filename, key, value in self.port_settings:
            if key == 'PROXY':
                proxies.append(value(self.ports))
            else:
                set_config_line(os.path.join(self.data, filename), key, value(self.ports))
        # Forwarding lines share one key: rewritten together.
        path = os.path.join(self.data, 'wdweb.txt')
        with open(path, encoding='latin-1') as f:
            lines = [l for l in f.read().split('\n') if not l.startswith('PROXY ')]
        text = '\n'.join(lines).rstrip('\n') + '\n' + ''.join('PROXY %s\n' % p for p in proxies)
        with open(path, 'w', encoding='latin-1') as f:
            f.write(text)

    def extra_port(self, name, kind=socket.SOCK_STREAM):
        """Reserves one more port under `name` (in `ports`), given a new one
        with the services' ports when a start clashes. Answers it."""
        if name not in self.ports:
            self.kinds[name] = kind
            self.assign_ports([name])
        return self.ports[name]

    def config_port(self, filename, key, value):
        """Sets `key` in data/filename from the ports, now and after every new
        choice of ports: `value` is a service name ("nntp") or a function of
        the ports dictionary answering the text."""
        if isinstance(value, str):
            service = value
            value = lambda ports: str(ports[service])
        self.port_settings.append((filename, key, value))
        self.write_port_settings()

    def on_ports(self, callback):
        """Calls `callback(server)` after start() chose new ports, before it
        starts again (for peers that live on a port number of the tree)."""
        self.port_callbacks.append(callback)

    def config(self, filename, key, value=''):
        """Sets a line `key value` (value None: the key alone) in data/filename;
        a port setting set this way is the caller's from then on."""
        self.port_settings = [p for p in self.port_settings if p[:2] != (filename, key)]
        set_config_line(os.path.join(self.data, filename), key, value)

    def add_forward(self, target, name=None):
        """Adds a forwarding port (a PROXY line to `target`, "host:port") on a
        reserved port named `name` (default "forwardN"); start() waits for it.
        Answers the port (read ports[name] again after start())."""
        if name is None:
            name = 'forward%d' % len(self.forwards)
        self.forwards.append(name)
        self.kinds[name] = socket.SOCK_STREAM
        self.assign_ports([name])
        self.config_port('wdweb.txt', 'PROXY', lambda ports: '%d %s' % (ports[name], target))
        if self.wait_for is not None:
            self.wait_for = list(self.wait_for) + [name]
        return self.ports[name]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    # --- running ---

    def switched_on(self, service):
        filename, key, default = SWITCHES[service]
        try:
            with open(os.path.join(self.data, filename), encoding='latin-1') as f:
                lines = [l.split() for l in f.read().splitlines()]
        except OSError:
            return not default
        value = default
        for fields in lines:
            if fields and fields[0] == key:
                value = int(fields[1]) if len(fields) > 1 and fields[1].lstrip('-').isdigit() else 1
        return not value

    def awaited(self):
        """(protocol, port) the program must hold before it counts as started."""
        if self.wait_for is None:
            names = [s for s in LISTENING + ['qmtp', 'tftp'] if s == 'admin' or self.switched_on(s)]
            names += self.forwards
        else:
            names = list(self.wait_for)
        return {('udp' if self.kinds.get(n) == socket.SOCK_DGRAM else 'tcp', self.ports[n]) for n in names}

    def clashes(self):
        """The services whose ports the program reported it could not bind."""
        by_port = {}
        for name, port in self.ports.items():
            by_port.setdefault(port, []).append(name)
        text = self.read_output()[self.attempt_start:]
        return sorted({n for m in CLASH.finditer(text) for n in by_port.get(int(m.group(1)), [])})

    def start(self, timeout=START_SECONDS):
        """Starts the program and waits until it listens; a start that fails
        (or is interrupted) leaves no program behind, and its tree to
        cleanup() or the end of the Python program."""
        try:
            return self.start_attempts(timeout)
        except BaseException:
            self.kill()
            raise

    def start_attempts(self, timeout):
        for attempt in range(START_ATTEMPTS):
            if getattr(self, 'output', None):
                self.output.close()
            self.output = open(self.output_path, 'ab')
            # Each attempt's own output decides whether it clashed.
            self.attempt_start = len(self.read_output())
            command = isolation_prefix(self.tmp, self.hostname) + [BINARY, '--root', self.root]
            _live.add(self)
            _catch_sigterm()
            # A group of its own, which kill() ends whole; Ctrl-C reaches the
            # Python program, whose clean-up stops this one.
            self.proc = subprocess.Popen(command, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=self.output,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            clashed = self.wait_ready(timeout)
            if not clashed:
                return self
            # A port that another program of the machine holds: new ports for
            # those services, every setting rewritten, and a fresh start.
            self.kill()
            self.assign_ports(clashed)
            for callback in self.port_callbacks:
                callback(self)
        raise AssertionError('wdmailtray found its ports taken %d times:\n%s' % (START_ATTEMPTS, self.read_output()))

    def listed(self):
        """(ports, whole) of this start's banner: {('tcp'|'udp', port)} it
        names so far, and whether its last line, the administration
        address, is out; None before the banner."""
        text = self.read_output()[self.attempt_start:]
        at = text.find(BANNER)
        if at < 0:
            return None
        ports = set()
        # Whole lines only (one still being written is read next time), and
        # past any line another thread wrote meanwhile.
        for line in text[at + len(BANNER):].split('\n')[:-1]:
            if line.startswith('Administration: '):
                return ports, True
            m = LISTED.match(line)
            if m:
                ports.add(('udp' if m.group(2) else 'tcp', int(m.group(1))))
        return ports, False

    def wait_ready(self, timeout):
        """[] once the program's banner names every awaited port and its
        control socket is there; the services whose ports clashed; fails on
        an early end, on a banner without an awaited port, or when the
        program is still starting after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        awaited = self.awaited()
        while True:
            # The lines of listeners that could not bind come before the banner.
            clashed = self.clashes()
            if clashed:
                return clashed
            if self.proc.poll() is not None:
                raise AssertionError('wdmailtray ended at start (%s):\n%s'
                                     % (self.proc.returncode, self.read_output()))
            listed = self.listed()
            ports, whole = listed or (set(), False)
            if awaited <= ports and os.path.exists(self.path('data', 'wdmailtray.sock')):
                return self.clashes()
            if whole and not awaited <= ports:
                raise AssertionError('wdmailtray listens without %s:\n%s'
                                     % (sorted(awaited - ports), self.read_output()))
            if time.monotonic() > deadline:
                raise AssertionError('wdmailtray did not start within %d s (%s):\n%s'
                                     % (timeout, 'no banner yet' if listed is None else
                                        'waiting for %s' % sorted(awaited - ports), self.read_output()))
            time.sleep(0.1)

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
        """Kills the program's process group (while the program, its leader,
        is not yet reaped, the group cannot be another's)."""
        if self.running():
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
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
        """Kills the program if it runs and removes its tree and port
        reservations; safe to call again."""
        self.kill()
        for holder in self.reservations.values():
            holder.close()
        self.reservations = {}
        shutil.rmtree(self.tmp, ignore_errors=True)
        _live.discard(self)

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
