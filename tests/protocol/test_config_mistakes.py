"""Mistakes in the configuration files are named with the file, the line
and the reason; the program says what it really listens on; SIGHUP reads
the configuration again and the services stay up."""

import http.client
import os
import signal
import smtplib
import subprocess
import unittest

from wdharness import BINARY, WdServer, isolation_prefix, owned_ports, read_until, socket_inodes, wait_for

NOT_A_PORT = 'not a port (a number from 1 to 65535 or a service name)'


def listening(pid):
    """{('tcp'|'udp', 'address:port')} of process `pid` as `ss -ltnup` lists
    them: TCP sockets in LISTEN, UDP sockets not connected (a read can miss a
    row: see read_until)."""
    inodes = socket_inodes(pid)
    found = set()
    for proto, table, state in (('tcp', '/proc/net/tcp', '0A'), ('udp', '/proc/net/udp', '07')):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[9] not in inodes or fields[3] != state:
                    continue
                address, port = fields[1].split(':')
                dotted = '.'.join(str(int(address[i:i + 2], 16)) for i in (6, 4, 2, 0))
                found.add((proto, '%s:%d' % (dotted, int(port, 16))))
    return found


def banner(output):
    """What the program printed it listens on: the set as listening() gives
    it, and the administration line."""
    lines = output.rsplit('Wendrake listens on:\n', 1)[1].splitlines()
    found, admin = set(), None
    for line in lines:
        if line.startswith('Administration: '):
            admin = line
            break
        fields = line.split()
        found.add(('udp' if fields[-1] == '(UDP)' else 'tcp', fields[1]))
    return found, admin


def line_of(path, text):
    """'REALPATH:N: text' of the line `text` in a file."""
    with open(path, encoding='latin-1') as f:
        number = f.read().split('\n').index(text) + 1
    return '%s:%d: %s' % (os.path.realpath(path), number, text)


def main_log(server, prefix):
    text = ''
    for name in os.listdir(server.path('logs')):
        if name.startswith(prefix) and 'debug' not in name:
            with open(server.path('logs', name), errors='replace') as f:
                text += f.read()
    return text


class Mistakes(unittest.TestCase):
    def start_by_hand(self, server, services):
        """Starts the program with its standard output and error in files of
        their own; answers (process, read stdout, read stderr)."""
        out_path, err_path = os.path.join(server.tmp, 'out'), os.path.join(server.tmp, 'err')
        with open(out_path, 'wb') as out, open(err_path, 'wb') as err:
            proc = subprocess.Popen(isolation_prefix(server.tmp, server.hostname) + [BINARY, '--root', server.root],
                                    env=server.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))

        def read(path):
            with open(path, errors='replace') as f:
                return f.read()
        wanted = {('udp' if s == 'tftp' else 'tcp', server.ports[s]) for s in services}
        self.assertTrue(wait_for(lambda: proc.poll() is not None or
                                 (wanted <= owned_ports(proc.pid) and 'Administration:' in read(out_path)), 120),
                        read(err_path))
        self.assertIsNone(proc.poll(), read(err_path))
        return proc, lambda: read(out_path), lambda: read(err_path)

    def test_bad_lines_are_named_once_per_change_and_bad_ports_stay_off(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        mail, web, news = (server.path('data', n) for n in ('wdmail.txt', 'wdweb.txt', 'wdnews.txt'))
        server.config('wdmail.txt', 'SMTP_PORT', '36225   # moved off 2525')
        server.config('wdmail.txt', 'IMAP_PORT', '36l43')
        server.config('wdmail.txt', 'MAXSERVRES', '10')
        server.config('wdmail.txt', 'MAXDEQUEUE', 'four')
        server.config('wdmail.txt', 'POPINTERVAL', '-5')
        server.config('wdweb.txt', 'MAXSERVERS', 'lots')
        server.config('wdnews.txt', 'NNTP_PORT', '99999')
        said = [
            (mail, 'SMTP_PORT 36225   # moved off 2525',
             NOT_A_PORT + " (a '#' after a value is part of the value); SMTP does not listen"),
            (mail, 'IMAP_PORT 36l43', NOT_A_PORT + '; IMAP does not listen'),
            (mail, 'MAXSERVRES 10', 'no such keyword; the line is ignored'),
            (mail, 'MAXDEQUEUE four', 'not a number; MAXDEQUEUE takes its default, 4'),
            (mail, 'POPINTERVAL -5', 'a negative number; POPINTERVAL takes its default, 0 (every 15 minutes)'),
            (web, 'MAXSERVERS lots', 'not a number; MAXSERVERS takes its default, 128'),
            (news, 'NNTP_PORT 99999', NOT_A_PORT + '; NNTP does not listen'),
        ]
        problems = ['%s: %s' % (line_of(path, text), why) for path, text, why in said]
        proc, out, err = self.start_by_hand(server, ['pop3', 'http', 'admin', 'ftp', 'tftp'])

        # On the terminal once, though two objects read the mail file.
        for problem in problems:
            self.assertEqual(err().count('wdmailtray: %s\n' % problem), 1, err())
        for name, where in (('SMTP', '36225   # moved off 2525'), ('IMAP', '36l43'), ('NNTP', '99999')):
            self.assertIn('wdmailtray: %s cannot listen on 127.0.0.1:%s: %s\n' % (name, where, NOT_A_PORT), err())
        # In the service logs too.
        logs = main_log(server, 'mail') + main_log(server, 'web') + main_log(server, 'news')
        for problem in problems:
            self.assertIn(problem, logs)
        # Nothing listens on a port that no line names.
        expected = {('tcp', server.ports[s]) for s in ('pop3', 'http', 'admin', 'ftp')} | {('udp', server.ports['tftp'])}
        self.assertEqual(read_until(lambda: owned_ports(proc.pid), expected), expected)
        # A word for a number keeps the default: the web server serves.
        conn = http.client.HTTPConnection('127.0.0.1', server.ports['http'], timeout=30)
        conn.request('GET', '/index.html')
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

        # A change is said at the next reload, with what still stands; the
        # reloads between said nothing again.
        with open(mail, 'a') as f:
            f.write('MAXHOPS many\n')
        added = '%s: not a number; MAXHOPS takes its default, 25' % line_of(mail, 'MAXHOPS many')
        self.assertTrue(wait_for(lambda: added in err(), 30), err())
        self.assertEqual(err().count(added), 1)
        for problem in problems[:5]:
            self.assertEqual(err().count('wdmailtray: %s\n' % problem), 2, err())
        for problem in problems[5:]:
            self.assertEqual(err().count('wdmailtray: %s\n' % problem), 1, err())

        self.assertEqual(server.menu('exit').returncode, 0)
        self.assertEqual(proc.wait(60), 0)


class ListeningBanner(unittest.TestCase):
    def check_banner(self, server, admin_url):
        server.start()
        printed, admin = banner(server.read_output())
        self.assertEqual(read_until(lambda: listening(server.proc.pid), printed), printed)
        self.assertEqual(admin, 'Administration: ' + admin_url)
        server.stop()
        return printed

    def test_banner_is_what_the_sockets_say(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdmail.txt', 'NOQMTP', '0')
        server.add_forward('127.0.0.1:9')
        # A keyword matches by its first letters: NNTP_PORTT sets NNTP_PORT.
        server.port_settings = [p for p in server.port_settings if p[:2] != ('wdnews.txt', 'NNTP_PORT')]
        news = server.path('data', 'wdnews.txt')
        with open(news) as f:
            text = f.read().replace('\nNNTP_PORT ', '\nNNTP_PORTT ')
        with open(news, 'w') as f:
            f.write(text)
        server.config_port('wdnews.txt', 'NNTP_PORTT', 'nntp')
        printed = self.check_banner(server, 'http://127.0.0.1:%d/wardpanel/wardpanel.cgi' % server.ports['admin'])
        self.assertIn(('tcp', '127.0.0.1:%d' % server.ports['nntp']), printed)
        self.assertIn(('udp', '127.0.0.1:%d' % server.ports['tftp']), printed)
        self.assertEqual(len(printed), 10)

        # One web port that is also the TLS port: the pages are there, by https.
        server.config_port('wdweb.txt', 'ADMIN_PORT', 'http')
        server.config_port('wdweb.txt', 'HTTPS_PORT', 'http')
        server.wait_for = ['smtp', 'http', 'nntp']
        printed = self.check_banner(server, 'https://127.0.0.1:%d/wardpanel/wardpanel.cgi' % server.ports['http'])
        self.assertNotIn(('tcp', '127.0.0.1:%d' % server.ports['admin']), printed)


class Reload(unittest.TestCase):
    def test_sighup_reads_the_configuration_and_the_services_stay_up(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdmail.txt', 'MAXSERVRES', '10')
        server.start()
        held = server.awaited()
        self.assertEqual(read_until(lambda: owned_ports(server.proc.pid), held), held)
        mistake = '%s: no such keyword; the line is ignored\n' % line_of(server.path('data', 'wdmail.txt'),
                                                                        'MAXSERVRES 10')
        self.assertEqual(server.read_output().count(mistake), 1)

        def size_limit():
            with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
                s.ehlo()
                return s.esmtp_features.get('size')
        self.assertIsNone(size_limit())
        # Read again though nothing changed: its mistakes are said again.
        server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: server.read_output().count(mistake) == 2, 30), server.read_output())
        self.assertIn('wdmailtray: SIGHUP: reading the configuration files again\n', server.read_output())
        with open(server.path('data', 'wdmail.txt'), 'a') as f:
            f.write('SIZELIMIT 123456\n')
        server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: size_limit() == '123456', 30))
        self.assertTrue(server.running())
        self.assertEqual(read_until(lambda: owned_ports(server.proc.pid), held), held)
        self.assertEqual(server.read_output().count('wdmailtray: SIGHUP: reading the configuration files again\n'), 2)
        self.assertIn('SIGHUP: reading the configuration files again', main_log(server, 'mail'))
        server.stop()


if __name__ == '__main__':
    unittest.main()
