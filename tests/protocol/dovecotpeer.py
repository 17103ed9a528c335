#!/usr/bin/python3
"""Debian's Dovecot as a remote POP3/IMAP server for tests, unprivileged on
free loopback ports, configured in a scratch folder.

`Dovecot(folder)` writes a throw-away CA and a server certificate for the
address 127.0.0.1 (folder/ca.pem is the CA a client must trust), a
passwd-file with the users given, and a dovecot.conf; start() runs dovecot
in the foreground and waits until both ports accept; stop() ends it by its
process id. Mail is put in with append() (IMAP APPEND as the user).

Run as a program it prints "POP3PORT IMAPPORT FOLDER" on one line, appends
the files named by --seed to the first user's INBOX, and stops dovecot on
SIGTERM:

    dovecotpeer.py --user 'alice:pw' --seed a.eml
"""
import argparse
import grp
import imaplib
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time

from wdharness import reserve_port

SERVER_ADDRESS = '127.0.0.1'


def accepts(port, address=SERVER_ADDRESS):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def openssl(*args):
    subprocess.run(['openssl'] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Dovecot:
    def __init__(self, folder, users, ssl=True, extra_passdb=''):
        """users: list of (name, password, extra fields) tuples."""
        self.folder = folder
        self.users = users
        self.ssl = ssl
        self.extra_passdb = extra_passdb
        self.proc = None
        # Reserved below the ephemeral range for the object's life (a restart
        # keeps them), so that no other test's connection takes one first.
        self.pop3, pop3hold = reserve_port()
        self.imap, imaphold = reserve_port(avoid=(self.pop3,))
        self.holders = (pop3hold, imaphold)

    def write(self):
        f = self.folder
        os.chmod(f, 0o755)
        for d in ('run', 'state', 'home'):
            os.makedirs(os.path.join(f, d), exist_ok=True)
        if self.ssl:
            openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f + '/ca.key', '-out',
                    f + '/ca.pem', '-days', '2', '-subj', '/CN=Throw-away test CA')
            openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f + '/server.key', '-out',
                    f + '/server.csr', '-subj', '/CN=' + SERVER_ADDRESS)
            with open(f + '/san.ext', 'w') as ext:
                ext.write('subjectAltName=IP:%s\n' % SERVER_ADDRESS)
            openssl('x509', '-req', '-in', f + '/server.csr', '-CA', f + '/ca.pem', '-CAkey', f + '/ca.key',
                    '-CAcreateserial', '-out', f + '/server.pem', '-days', '2', '-extfile', f + '/san.ext')
        with open(f + '/passwd', 'w') as p:
            for name, password, extra in self.users:
                # "{imap}" in the extra fields stands for the IMAP port (referrals).
                extra = extra.replace('{imap}', str(self.imap))
                p.write('%s:{PLAIN}%s::::::%s\n' % (name, password, extra))
        root = os.getuid() == 0
        if root:
            # Dovecot runs no process as root but its master: the mail
            # processes run as nobody, the logins as Dovecot's own users.
            mailuid, mailgid = 65534, 65534
            internal = ('dovecot', 'dovecot')
            login = 'dovenull'
            for dirpath, _, files in os.walk(f + '/home'):
                os.chown(dirpath, mailuid, mailgid)
        else:
            mailuid, mailgid = os.getuid(), os.getgid()
            me = pwd.getpwuid(os.getuid()).pw_name
            internal = (me, grp.getgrgid(os.getgid()).gr_name)
            login = me
        conf = [
            'base_dir = %s/run' % f,
            'state_dir = %s/state' % f,
            'log_path = %s/dovecot.log' % f,
            'instance_name = wdtest%d' % self.imap,
            'protocols = imap pop3',
            # No statistics process: its socket only delays start and stop.
            'stats_writer_socket_path =',
            'listen = 127.0.0.1, 127.0.0.2',
            'default_internal_user = %s' % internal[0],
            'default_internal_group = %s' % internal[1],
            'default_login_user = %s' % login,
            'disable_plaintext_auth = no',
            'auth_mechanisms = plain login',
            'auth_failure_delay = 0',
            'passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%%u %s/passwd\n}' % f,
            'userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s/home/%%u\n}' % (mailuid, mailgid, f),
            'mail_location = maildir:~/Maildir:LAYOUT=fs',
            'service anvil {\n  chroot =\n}',
            'service imap-login {\n  chroot =\n  inet_listener imap {\n    port = %d\n  }\n'
            '  inet_listener imaps {\n    port = 0\n  }\n}' % self.imap,
            'service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    port = %d\n  }\n'
            '  inet_listener pop3s {\n    port = 0\n  }\n}' % self.pop3,
            'protocol imap {\n  imap_capability = +SORT\n}',
        ]
        if self.ssl:
            conf += ['ssl = yes', 'ssl_cert = <%s/server.pem' % f, 'ssl_key = <%s/server.key' % f]
        else:
            conf.append('ssl = no')
        with open(f + '/dovecot.conf', 'w') as c:
            c.write('\n'.join(conf) + '\n')

    def start(self, timeout=30):
        self.write()
        self.proc = subprocess.Popen(['dovecot', '-F', '-c', self.folder + '/dovecot.conf'],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError('dovecot ended: ' + self.log())
            if accepts(self.pop3) and accepts(self.imap):
                return
            time.sleep(0.1)
        raise RuntimeError('dovecot did not start: ' + self.log())

    def log(self):
        try:
            with open(self.folder + '/dovecot.log', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def append(self, user, password, message, folder='INBOX'):
        m = imaplib.IMAP4(SERVER_ADDRESS, self.imap)
        m.login(user, password)
        typ, _ = m.append(folder, None, None, message)
        m.logout()
        if typ != 'OK':
            raise RuntimeError('append failed')

    def create(self, user, password, folder):
        m = imaplib.IMAP4(SERVER_ADDRESS, self.imap)
        m.login(user, password)
        m.create('"%s"' % folder)
        m.logout()

    def messages(self, user, password, folder='INBOX'):
        """The texts of the folder's messages, in order."""
        m = imaplib.IMAP4(SERVER_ADDRESS, self.imap)
        m.login(user, password)
        m.select('"%s"' % folder)
        out = []
        typ, data = m.search(None, 'ALL')
        for n in data[0].split():
            typ, d = m.fetch(n, '(BODY.PEEK[])')
            out.append(d[0][1])
        m.logout()
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--user', action='append', default=[],
                    help='name:password[:extra fields, "{imap}" for the IMAP port]')
    ap.add_argument('--seed', action='append', default=[])
    ap.add_argument('--folder', action='append', default=[], help='a folder to create for the first user')
    a = ap.parse_args()
    users = [tuple((u.split(':', 2) + [''])[:3]) for u in a.user]
    folder = tempfile.mkdtemp(prefix='wddovecot')
    d = Dovecot(folder, users)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    try:
        d.start()
        for path in a.seed:
            with open(path, 'rb') as f:
                d.append(users[0][0], users[0][1], f.read())
        for name in a.folder:
            d.create(users[0][0], users[0][1], name)
        print(d.pop3, d.imap, folder, flush=True)
        while not stopping:
            signal.pause()
    finally:
        d.stop()
        subprocess.run(['rm', '-rf', folder])


if __name__ == '__main__':
    sys.exit(main())
