"""Debian's Dovecot as the reference server of the IMAP4 and POP3
benchmarks: a temporary configuration on a free loopback port, the accounts'
messages written into their Maildirs as an SMTP delivery would have left
them, one static password."""

import os
import pwd
import subprocess
import tempfile
import time

import benchrounds
import wdharness


class Dovecot:
    name = 'dovecot'

    def __init__(self, protocol, accounts, messages, password, message):
        """protocol: 'imap' or 'pop3'; message(account, n) gives the bytes."""
        binary = benchrounds.reference_binary('dovecot', 'dovecot-%sd' % protocol)
        self.work = tempfile.mkdtemp(prefix='wdbench-dovecot-')
        work = self.work
        # Its login and internal processes refuse to run as root: under root
        # they take Debian's own users and must reach the sockets.
        os.chmod(work, 0o755)
        me = pwd.getpwuid(os.getuid()).pw_name
        login, internal = ('dovenull', 'dovecot') if os.getuid() == 0 else (me, me)
        # Mail is never served as root either: the mailboxes go to its user.
        owner = pwd.getpwnam(internal)
        self.port = wdharness.free_port()
        other = 'pop3' if protocol == 'imap' else 'imap'
        conf = os.path.join(work, 'dovecot.conf')
        with open(conf, 'w') as f:
            f.write('''base_dir = {w}/run
state_dir = {w}/state
log_path = {w}/dovecot.log
protocols = {protocol}
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = {internal}
default_login_user = {login}
first_valid_uid = 1
mail_location = maildir:~/Maildir
service {protocol}-login {{
  inet_listener {protocol} {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener {protocol}s {{
    port = 0
  }}
  chroot =
}}
service {other}-login {{
  inet_listener {other} {{
    port = 0
  }}
  inet_listener {other}s {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  unix_listener stats-reader {{
    user = {me}
  }}
  unix_listener stats-writer {{
    user = {me}
  }}
}}
passdb {{
  driver = static
  args = password={pw}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={w}/home/%u
}}
'''.format(w=work, me=me, internal=internal, login=login, protocol=protocol, other=other,
           port=self.port, pw=password, uid=owner.pw_uid, gid=owner.pw_gid))
        for a in accounts:
            maildir = os.path.join(work, 'home', a, 'Maildir')
            for sub in ('new', 'cur', 'tmp'):
                os.makedirs(os.path.join(maildir, sub))
            new = os.path.join(maildir, 'new')
            for n in range(messages):
                text = b'Return-Path: <bench@example.org>\r\nReceived: from localhost\r\n' + message(a, n)
                with open(os.path.join(new, '%d.M%dP1.bench' % (1700000000 + n, n)), 'wb') as out:
                    out.write(text)
        for directory, _, files in os.walk(os.path.join(work, 'home')):
            for name in [directory] + [os.path.join(directory, f) for f in files]:
                os.chown(name, owner.pw_uid, owner.pw_gid)
        self.proc = subprocess.Popen([binary, '-F', '-c', conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 20
        while not wdharness.port_accepts(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                error = self.proc.stderr.read().decode(errors='replace')[-500:] if self.proc.poll() is not None else ''
                self.close()
                raise SystemExit('dovecot did not start: %s' % error)
            time.sleep(0.1)

    def close(self):
        benchrounds.stop_reference(self.proc, self.work)
