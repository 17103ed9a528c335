"""Start-up, the tray menu over the control socket, and shutdown."""

import os
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import time
import unittest

from smtpsink import SmtpSink
from wdharness import BINARY, SOURCE_DIR, WdServer, owned_ports, port_accepts, wait_for


def write_script(path, body):
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + body + '\n')
    os.chmod(path, 0o755)


class StartAndStop(unittest.TestCase):
    def setUp(self):
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)

    def test_second_instance_exits_at_once(self):
        self.server.start()
        started = time.monotonic()
        second = subprocess.run([BINARY, '--root', self.server.root], env=self.server.env,
                                capture_output=True, timeout=120)
        # At once, not after the first one ends; the bound allows a loaded machine.
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual((second.returncode, second.stdout, second.stderr),
                         (1, b'', b'wdmailtray: Wendrake already runs in %s\n'
                          % os.path.realpath(self.server.root).encode()))
        self.assertTrue(self.server.running())
        self.assertTrue(port_accepts(self.server.ports['smtp']))
        # The second one left the first one's control socket alone.
        self.assertEqual(self.server.menu('about').returncode, 0)
        self.server.stop()

    def test_restart_after_a_crash(self):
        # The lock goes with the process; the socket file it left is replaced.
        self.server.start()
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait()
        self.assertTrue(os.path.exists(self.server.path('data', 'wdmailtray.sock')))
        self.server.start()
        self.assertEqual(self.server.menu('about').returncode, 0)
        self.server.stop()

    def test_restart_puts_right_what_a_crash_left(self):
        self.server.start()
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.sendmail('a@example.org', ['test@localhost'], 'Subject: first\r\n\r\nbody\r\n')
        inbox = self.server.path('mail', 'test', 'inbox')
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(inbox, '0000000001.ctl'))))
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait()
        # What a kill leaves: a queue message file whose entry was never
        # committed, a message renamed in without its status file, a
        # half-written status file and a usage short of the messages.
        orphan = self.server.path('queue', 'WD4242')
        with open(orphan, 'w') as f:
            f.write('Subject: never acknowledged\r\n\r\nx\r\n')
        with open(os.path.join(inbox, '0000000002'), 'w') as f:
            f.write('Subject: second\r\n\r\nrenamed in, then killed\r\n')
        with open(os.path.join(inbox, '0000000001.tmp'), 'w') as f:
            f.write('0000000001')
        control = os.path.join(inbox, 'control.ctl')
        with open(control) as f:
            fields = f.read().split()
        fields[3] = '0'
        with open(control, 'w') as f:
            f.write(' '.join(fields) + '\r\n')
        # Put right before the listeners open.
        self.server.start()
        self.assertFalse(os.path.exists(orphan))
        self.assertTrue(os.path.exists(os.path.join(inbox, '0000000002.ctl')))
        self.assertFalse(os.path.exists(os.path.join(inbox, '0000000001.tmp')))
        sizes = sum(os.path.getsize(os.path.join(inbox, n)) for n in ('0000000001', '0000000002'))
        with open(control) as f:
            self.assertEqual(int(f.read().split()[3]), sizes)
        self.server.stop()

    def test_control_socket_is_private(self):
        self.server.start()
        mode = os.stat(self.server.path('data', 'wdmailtray.sock')).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.server.stop()
        self.assertFalse(os.path.exists(self.server.path('data', 'wdmailtray.sock')))

    def test_nosmtp_switches_smtp_off(self):
        self.server.config('wdmail.txt', 'NOSMTP', None)
        self.server.wait_for = []
        self.server.start()
        self.assertEqual(self.server.menu('about').returncode, 0)
        self.assertFalse(port_accepts(self.server.ports['smtp']))
        self.server.stop()

    def test_nosmtp_switches_the_queue_runners_off(self):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        self.server.config('wdmail.txt', 'SMART_HOST', '127.0.0.1')
        self.server.config('wdmail.txt', 'SMART_PORT', str(sink.port))
        self.server.config('wdmail.txt', 'EXEMPT', '*.example')
        # Queued while SMTP is on, stopped long before the first queue pass.
        self.server.start()
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            self.assertEqual(s.sendmail('test@localhost', ['someone@remote.example'],
                                        'Subject: stays\r\n\r\nqueued\r\n'), {})
        self.server.stop()
        queued = sorted(os.listdir(self.server.path('queue')))
        self.assertTrue([n for n in queued if n != '.keep'])

        self.server.config('wdmail.txt', 'NOSMTP', None)
        self.server.wait_for = []
        self.server.start()
        # A pass of the queues begins some 16 seconds after start-up: with
        # the SMTP queue present the smart host would have the message.
        self.assertFalse(wait_for(lambda: sink.messages, 20))
        self.assertEqual(sorted(os.listdir(self.server.path('queue'))), queued)
        self.assertTrue(self.server.running())
        self.server.stop()

    def test_empty_smtp_port_uses_the_default(self):
        self.server.config('wdmail.txt', 'SMTP_PORT', '')
        self.server.wait_for = []
        self.server.start()
        self.assertEqual(self.server.menu('about').returncode, 0)
        self.assertFalse(port_accepts(self.server.ports['smtp']))

        def on_25():
            # Without the right to bind port 25 the log names it; with it, it listens.
            logs = os.listdir(self.server.path('logs'))
            text = ''
            for name in logs:
                if name.startswith('mail') and 'debug' not in name:
                    with open(self.server.path('logs', name), errors='replace') as f:
                        text += f.read()
            return '127.0.0.1:25: ' in text or port_accepts(25)
        self.assertTrue(wait_for(on_25, 5))
        self.server.stop()

    def test_sigterm_is_exit(self):
        self.server.start()
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_end(), 0)
        self.assertFalse(port_accepts(self.server.ports['smtp']))

    def test_exit_during_active_sessions(self):
        self.server.start()
        port = self.server.ports['smtp']
        idle = socket.create_connection(('127.0.0.1', port), timeout=10)
        self.addCleanup(idle.close)
        idle.recv(1024)
        in_mail = smtplib.SMTP('127.0.0.1', port, timeout=10)
        in_mail.ehlo()
        in_mail.mail('a@example.org')
        in_data = smtplib.SMTP('127.0.0.1', port, timeout=10)
        in_data.ehlo()
        in_data.mail('a@example.org')
        in_data.rcpt('test@localhost')
        in_data.putcmd('DATA')
        self.assertEqual(in_data.getreply()[0], 354)
        in_data.send(b'Subject: half\r\n\r\nnever finished\r\n')
        elapsed = self.server.stop()
        # Well before the 20 s the program gives sessions that do not stop.
        self.assertLess(elapsed, 15)
        # The unfinished message was not delivered.
        inbox = self.server.path('mail', 'test', 'inbox')
        self.assertFalse(os.path.isdir(inbox) and
                         any(n.isdigit() for n in os.listdir(inbox)))
        for s in (in_mail, in_data):
            s.close()

    def test_exit_with_a_session_that_does_not_stop(self):
        # The second recipient sleeps RCPTDELAY seconds without looking at
        # its connection; Exit gives up on it after a deadline and ends.
        self.server.config('wdmail.txt', 'RCPTCOUNT', '1')
        self.server.config('wdmail.txt', 'RCPTDELAY', '60')
        self.server.start()
        stuck = smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=10)
        self.addCleanup(stuck.close)
        stuck.ehlo()
        stuck.mail('a@example.org')
        stuck.rcpt('test@localhost')
        stuck.putcmd('RCPT', 'TO:<postmaster@localhost>')
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(self.server.menu('exit', timeout=40).returncode, 0)
        self.assertEqual(self.server.wait_end(30), 0)
        self.assertLess(time.monotonic() - started, 30)
        # It ended without freeing what the live session still uses.
        text = ''
        for name in os.listdir(self.server.path('logs')):
            with open(self.server.path('logs', name), errors='replace') as f:
                text += f.read()
        self.assertIn('Session thread did not end at shutdown', text)
        self.assertIn('Threads still running at exit', text)

    def test_configuration_edit_applies_to_next_session(self):
        self.server.start()
        port = self.server.ports['smtp']

        def size_limit():
            with smtplib.SMTP('127.0.0.1', port, timeout=10) as s:
                s.ehlo()
                return s.esmtp_features.get('size')
        self.assertIsNone(size_limit())
        with open(self.server.path('data', 'wdmail.txt'), 'a') as f:
            f.write('SIZELIMIT 123456\n')
        self.assertTrue(wait_for(lambda: size_limit() == '123456', 10))
        self.server.stop()


class PortsTaken(unittest.TestCase):
    """Listeners that cannot bind are named on standard error and in the
    log; with none listening the program ends with an error status."""

    def run_with_port_taken(self, server, service, kind=socket.SOCK_STREAM):
        blocker = socket.socket(socket.AF_INET, kind)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(('127.0.0.1', server.ports[service]))
        if kind == socket.SOCK_STREAM:
            blocker.listen(1)
        self.addCleanup(blocker.close)
        # Started by hand: WdServer.start() would move to other ports.
        proc = subprocess.Popen([BINARY, '--root', server.root], env=server.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def mail_log(self, server):
        text = ''
        for name in os.listdir(server.path('logs')):
            if name.startswith('mail') and 'debug' not in name:
                with open(server.path('logs', name), errors='replace') as f:
                    text += f.read()
        return text

    def test_taken_port_is_reported_and_the_rest_serves(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        proc = self.run_with_port_taken(server, 'pop3')
        self.assertTrue(wait_for(lambda: port_accepts(server.ports['smtp']) or proc.poll() is not None, 120))
        where = '127.0.0.1:%d: Address already in use' % server.ports['pop3']
        self.assertTrue(wait_for(lambda: where in self.mail_log(server), 30), self.mail_log(server))
        self.assertIsNone(proc.poll())
        self.assertEqual(server.menu('exit').returncode, 0)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([l for l in err.splitlines() if 'cannot listen' in l],
                         ['wdmailtray: POP3 cannot listen on ' + where])

    def test_taken_udp_port_is_reported(self):
        # The other socket allows sharing, as a second tree's TFTP would:
        # the port is still not ours to take.
        server = WdServer()
        self.addCleanup(server.cleanup)
        proc = self.run_with_port_taken(server, 'tftp', socket.SOCK_DGRAM)
        self.assertTrue(wait_for(lambda: port_accepts(server.ports['smtp']) or proc.poll() is not None, 120))
        self.assertIsNone(proc.poll())
        self.assertEqual(server.menu('exit').returncode, 0)
        out, err = proc.communicate(timeout=60)
        self.assertEqual([l for l in err.splitlines() if 'cannot listen' in l],
                         ['wdmailtray: TFTP cannot listen on 127.0.0.1:%d: Address already in use'
                          % server.ports['tftp']])

    def test_nothing_listening_ends_with_an_error(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        for filename, key in (('wdmail.txt', 'NOPOP'), ('wdmail.txt', 'NOIMAP'), ('wdweb.txt', 'NOHTTP'),
                              ('wdftp.txt', 'NOFTP'), ('wdftp.txt', 'NOTFTP'), ('wdnews.txt', 'NONEWS')):
            server.config(filename, key, '1')
        server.config('wdweb.txt', 'ADMIN_PORT', '')
        proc = self.run_with_port_taken(server, 'smtp')
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn('wdmailtray: SMTP cannot listen on 127.0.0.1:%d: Address already in use\n'
                      % server.ports['smtp'], err)
        self.assertIn('no service could listen', err)


class RunScriptTree(unittest.TestCase):
    def test_run_sh_refuses_a_tree_that_runs(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.start()
        # A second run.sh on this tree stops before its banner.
        r = subprocess.run(['bash', '-c', '. "$0"; treefree "$1"', os.path.join(SOURCE_DIR, 'run.sh'), server.root],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr),
                         (1, 'wdmailtray: Wendrake already runs in %s\n' % os.path.realpath(server.root)))
        server.stop()
        r = subprocess.run(['bash', '-c', '. "$0"; treefree "$1"', os.path.join(SOURCE_DIR, 'run.sh'), server.root],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ''))


class TrayMenu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_about_by_name_and_number(self):
        for item in ('about', '141'):
            with self.subTest(item=item):
                r = self.server.menu(item)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, 'Version 1.0.0\n')

    def test_unknown_items(self):
        for item in ('frobnicate', '132', '147', '999999', 'Exit'):
            with self.subTest(item=item):
                r = self.server.menu(item)
                self.assertEqual(r.returncode, 2)
                self.assertIn('unknown menu item', r.stderr)
                # The valid ones are named, with their numbers.
                self.assertIn('exit (133), configure-mail (134)', r.stderr)
                self.assertIn('about (141), update (142)', r.stderr)
        self.assertTrue(self.server.running())

    def test_update_without_a_site_fails(self):
        r = self.server.menu('update')
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('Could not check for a newer version: no update site is configured', r.stdout)

    def test_text_editor_gets_the_configuration_file(self):
        record = os.path.join(self.server.tmp, 'edited')
        editor = os.path.join(self.server.tmp, 'fake-editor')
        write_script(editor, 'printf "%%s\\n" "$1" >> %s' % record)
        cases = [('configure-mail', 'wdmail.txt'), ('148', 'wdnews.txt'), ('configure-web', 'wdweb.txt'),
                 ('configure-ftp', 'wdftp.txt'), ('virtual-users', 'virtusertable.txt'),
                 ('aliases', 'aliases.txt')]
        for item, _ in cases:
            r = self.server.menu(item, env={'VISUAL': editor})
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(record) as f:
            edited = f.read().split()
        self.assertEqual(edited, [os.path.realpath(self.server.path("data", name)) for _, name in cases])

    def test_account_tool_by_explicit_path(self):
        items = ('add-user', 'remove-user', 'list-users', 'modify-user')
        for item in items:
            with self.subTest(item=item, tool='missing'):
                r = self.server.menu(item)
                self.assertEqual((r.returncode, r.stdout), (1, ''))
                self.assertIn('the account tool %s is not installed'
                              % os.path.realpath(self.server.path('utils', 'passwd')), r.stderr)
                self.assertIn('Accounts page', r.stderr)
        os.makedirs(self.server.path('utils'), exist_ok=True)
        record = os.path.join(self.server.tmp, 'tool')
        tool = self.server.path('utils', 'passwd')
        write_script(tool, 'echo "$@" >> %s' % record)
        self.addCleanup(os.unlink, tool)
        for item in items:
            self.assertEqual(self.server.menu(item).returncode, 0)
        with open(record) as f:
            self.assertEqual(f.read().split(), ['-a', '-r', '-l', '-m'])
        # The tool's own failure is the item's.
        write_script(tool, 'exit 3')
        self.assertEqual(self.server.menu('list-users').returncode, 3)

    def test_pages_print_path_and_url_or_why_not(self):
        admin = self.server.ports['admin']
        help_page = self.server.path('inetpub', 'wardpanel', 'help', 'index.html')
        missing = [('help', 'the help pages are not installed', help_page),
                   ('149', 'webmail is not installed', self.server.path('inetpub', 'webmail', 'local.html'))]
        for item, why, path in missing:
            with self.subTest(item=item):
                r = self.server.menu(item)
                self.assertEqual((r.returncode, r.stdout), (1, ''))
                self.assertIn(why, r.stderr)
                self.assertIn(os.path.realpath(path) + ' is missing', r.stderr)
        os.makedirs(os.path.dirname(help_page))
        self.addCleanup(shutil.rmtree, os.path.dirname(help_page))
        with open(help_page, 'w') as f:
            f.write('<html></html>\n')
        # Without a start page the administration opens at the program.
        cases = [('administration', 'inetpub/wardpanel/wardpanel.cgi', '/wardpanel/wardpanel.cgi'),
                 ('help', 'inetpub/wardpanel/help/index.html', '/wardpanel/help/index.html')]
        for item, path, urlpath in cases:
            with self.subTest(item=item):
                r = self.server.menu(item)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split('\n')[:2],
                                 [os.path.realpath(self.server.path(path)), 'http://127.0.0.1:%d%s' % (admin, urlpath)])

    def test_hostile_clients_get_nothing_and_the_tray_goes_on(self):
        sock = self.server.path('data', 'wdmailtray.sock')
        cases = [b'garbage\n', b'\x00\xff\xfe\r\n', b'MENU ' + b'x' * 200000 + b'\n',
                 b'MENU \x00about\n', b'MENU about', b'']
        for data in cases:
            with self.subTest(data=data[:20]):
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.settimeout(15)
                c.connect(sock)
                try:
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                except OSError:
                    pass    # the program closed on an over-long line
                answer = b''
                try:
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                except ConnectionResetError:
                    pass
                c.close()
                self.assertNotIn(b'Version', answer)
                self.assertTrue(answer == b'' or answer.startswith(b'ERR '), answer)
        r = self.server.menu('about')
        self.assertEqual((r.returncode, r.stdout), (0, 'Version 1.0.0\n'))

    @unittest.skipUnless(os.geteuid() == 0, 'needs root to connect as another user')
    def test_other_users_are_refused(self):
        sock = self.server.path('data', 'wdmailtray.sock')
        # Past the file modes, so that the peer's credentials decide.
        os.chmod(self.server.tmp, 0o755)
        os.chmod(sock, 0o666)
        self.addCleanup(os.chmod, sock, 0o600)
        self.addCleanup(os.chmod, self.server.tmp, 0o700)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.settimeout(10)
                c.connect(sock)
                try:
                    c.sendall(b'MENU about\n')
                    code = 0 if c.recv(4096) == b'' else 1
                except OSError:
                    code = 0
            except BaseException:
                code = 2
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(self.server.menu('about').returncode, 0)


if __name__ == '__main__':
    unittest.main()
