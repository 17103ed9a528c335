"""Start-up, the tray menu over the control socket, and shutdown."""

import os
import signal
import smtplib
import socket
import stat
import subprocess
import time
import unittest

from wdharness import BINARY, WdServer, port_accepts


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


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
                                capture_output=True, timeout=30)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b'', b''))
        self.assertTrue(self.server.running())
        self.assertTrue(port_accepts(self.server.ports['smtp']))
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
            return '127.0.0.1:25\n' in text or port_accepts(25)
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
        self.assertLess(elapsed, 8)
        # The unfinished message was not delivered.
        inbox = self.server.path('mail', 'test', 'inbox')
        self.assertFalse(os.path.isdir(inbox) and
                         any(n.isdigit() for n in os.listdir(inbox)))
        for s in (in_mail, in_data):
            s.close()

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


class TrayMenu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer().start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.server.cleanup()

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
        self.assertTrue(self.server.running())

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
        r = self.server.menu('add-user')
        self.assertEqual((r.returncode, r.stdout), (0, ''))     # no tool installed: nothing shown
        os.makedirs(self.server.path('utils'), exist_ok=True)
        record = os.path.join(self.server.tmp, 'tool')
        write_script(self.server.path('utils', 'passwd'), 'echo "$@" >> %s' % record)
        for item in ('add-user', 'remove-user', 'list-users', 'modify-user'):
            self.assertEqual(self.server.menu(item).returncode, 0)
        with open(record) as f:
            self.assertEqual(f.read().split(), ['-a', '-r', '-l', '-m'])

    def test_pages_print_path_and_url(self):
        admin = self.server.ports['admin']
        cases = [('administration', 'inetpub/wardpanel/local.html', '/wardpanel/local.html'),
                 ('help', 'inetpub/wardpanel/help/index.html', '/wardpanel/help/index.html'),
                 ('149', 'inetpub/webmail/local.html', '/webmail/local.html')]
        for item, path, urlpath in cases:
            with self.subTest(item=item):
                r = self.server.menu(item)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.split('\n')[:2],
                                 [os.path.realpath(self.server.path(path)), 'http://127.0.0.1:%d%s' % (admin, urlpath)])


if __name__ == '__main__':
    unittest.main()
