"""SMTP through the real program: a message for a local account lands in its mailbox."""

import glob
import os
import shutil
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

from smtpsink import SmtpSink
from wdharness import WdServer, isolation_prefix, port_accepts, wait_for

DNSMASQ = '/usr/sbin/dnsmasq'
SMTP_SINK = '/usr/sbin/smtp-sink'

# The first pass of the queues begins some 16 seconds after start-up.
QUEUE_PASS_SECONDS = 40


def stored_messages(server, user='test', folder='inbox'):
    """Message files of a mailbox (the status files end in .ctl)."""
    directory = server.path('mail', user, folder)
    return sorted(p for p in glob.glob(os.path.join(directory, '*'))
                  if not p.endswith('.ctl') and os.path.basename(p).isdigit())


def queue_files(server):
    return sorted(n for n in os.listdir(server.path('queue')) if n != '.keep')


def own_address(last):
    """A loopback address of this process's own, so parallel runs do not meet."""
    return '127.56.%d.%d' % (1 + os.getpid() % 250, last)


def all_logs(server):
    text = server.read_output()
    for name in sorted(glob.glob(server.path('logs', '*.log'))):
        with open(name, errors='replace') as f:
            text += '\n--- %s\n%s' % (os.path.basename(name), f.read())
    return text


def send_remote(server, recipient, body):
    with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
        return s.sendmail('test@localhost', [recipient], 'Subject: away\r\n\r\n' + body + '\r\n')


class SmtpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.server = WdServer().start()
        self.addCleanup(self.server.cleanup)

    def send(self, recipients, body):
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            refused = s.sendmail('sender@example.org', recipients,
                                 'From: sender@example.org\r\nSubject: test\r\n\r\n' + body + '\r\n')
            self.assertEqual(refused, {})

    def test_message_and_status_file_in_mailbox(self):
        self.send(['test@localhost'], 'first body line')
        self.assertTrue(wait_for(lambda: stored_messages(self.server)))
        [message] = stored_messages(self.server)
        self.assertTrue(os.path.exists(message + '.ctl'), 'status file missing')
        with open(message, 'rb') as f:
            text = f.read()
        self.assertIn(b'first body line', text)
        self.assertIn(b'Subject: test', text)
        self.server.stop()

    def test_alias_and_several_messages(self):
        # postmaster is an alias of test in the bundled aliases file.
        self.send(['postmaster@localhost'], 'to the postmaster')
        self.send(['test@localhost'], 'second')
        self.assertTrue(wait_for(lambda: len(stored_messages(self.server)) == 2))
        for message in stored_messages(self.server):
            self.assertTrue(os.path.exists(message + '.ctl'))
        self.server.stop()

    def test_unknown_local_user_is_refused(self):
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.ehlo()
            s.mail('sender@example.org')
            code, _ = s.rcpt('nobody-here@localhost')
            self.assertGreaterEqual(code, 500)
        self.assertEqual(stored_messages(self.server), [])
        self.server.stop()


class QueueAndSmartHost(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        self.server.config('wdmail.txt', 'SMART_HOST', '127.0.0.1')
        self.server.config('wdmail.txt', 'SMART_PORT', str(self.sink.port))
        # Routed to the smart host by name: no look-up at the system's name servers.
        self.server.config('wdmail.txt', 'EXEMPT', '*.example')

    def test_queue_ticker_delivers_remote_mail_through_the_smart_host(self):
        self.server.start()
        self.assertEqual(send_remote(self.server, 'someone@remote.example', 'for the queue'), {})
        self.assertTrue(queue_files(self.server), 'the message is not in the queue')
        self.assertTrue(wait_for(lambda: self.sink.messages, QUEUE_PASS_SECONDS))
        sender, recipients, data = self.sink.messages[0]
        self.assertIn('someone@remote.example', recipients[0])
        self.assertIn(b'for the queue', data)
        self.assertTrue(wait_for(lambda: not queue_files(self.server), 10), queue_files(self.server))
        self.server.stop()

    def test_etrn_for_the_default_and_local_domains(self):
        self.server.config('wdmail.txt', 'NOTIFY', '600')
        self.server.config('wdmail.txt', 'DOMAIN', 'hosted.example, 10.1.2.3')
        self.server.start()
        etrn = lambda: [c for c in self.sink.commands if c.upper().startswith('ETRN')]
        self.assertTrue(wait_for(lambda: len(etrn()) >= 3, 10))
        time.sleep(1.5)
        # One cycle: the default domain first, then every local domain that
        # does not end in a digit; the next cycle only after NOTIFY seconds.
        self.assertEqual(etrn()[0], 'ETRN localhost')
        self.assertEqual(sorted(etrn()[1:]), ['ETRN hosted.example', 'ETRN localhost'])
        self.assertNotIn('QUIT', self.sink.commands)
        self.server.stop()

    def test_no_etrn_without_notify(self):
        self.server.start()
        time.sleep(2)
        self.assertEqual([c for c in self.sink.commands if c.upper().startswith('ETRN')], [])
        self.server.stop()


class QueueThroughMailExchangers(unittest.TestCase):
    """A remote domain's MX hosts from a loopback name server: two of equal
    preference, the first refusing connections; the queue tries both in one
    pass and the receiving MTA (smtp-sink, else the Python sink) takes it."""

    def setUp(self):
        if not os.access(DNSMASQ, os.X_OK):
            self.skipTest('dnsmasq is not installed')
        self.dns_address, refusing, self.mx = own_address(1), own_address(2), own_address(3)
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        self.server.config('wdmail.txt', 'DNS', self.dns_address)
        self.server.config('wdmail.txt', 'VERBOSE', '2')   # the tried hosts in the logs
        # The server answers the later record first.
        self.records = ['--mx-host=remote.test,%s,10' % self.mx, '--mx-host=remote.test,%s,10' % refusing]

    def start_dns(self):
        # The queue asks port 53, which needs root or CAP_NET_BIND_SERVICE.
        dns = subprocess.Popen([DNSMASQ, '--no-daemon', '--conf-file=/dev/null', '--no-resolv', '--no-hosts',
                                '--pid-file=', '--user=root', '--bind-interfaces',
                                '--listen-address=' + self.dns_address, '--port=53', '--local=/test/',
                                '--local-ttl=300'] + self.records,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dns.terminate(), dns.wait(10)))
        if not wait_for(lambda: dns.poll() is not None or port_accepts(53, address=self.dns_address), 5) \
                or dns.poll() is not None:
            self.skipTest('dnsmasq cannot listen on port 53 here')

    def start_smtp_sink(self, port):
        """smtp-sink on the MX address; answers a function listing the dumped messages."""
        dump = tempfile.mkdtemp(prefix='wdsink-')
        self.addCleanup(shutil.rmtree, dump, True)
        argv = [SMTP_SINK, '-d', os.path.join(dump, '%M.')]
        if os.geteuid() == 0:
            # It will not run as root; the dump folder is open to its user.
            os.chmod(dump, 0o777)
            argv[1:1] = ['-u', 'nobody']
        sink = subprocess.Popen(argv + ['inet:%s:%d' % (self.mx, port), '10'], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (sink.terminate(), sink.wait(10)))
        self.assertTrue(wait_for(lambda: port_accepts(port, address=self.mx), 5), 'smtp-sink did not start')

        def messages():
            out = []
            for name in sorted(os.listdir(dump)):
                with open(os.path.join(dump, name), 'rb') as f:
                    out.append(f.read())
            return out
        return messages

    def start_python_sink(self, port):
        sink = SmtpSink(extensions=(), host=self.mx, port=port)
        self.addCleanup(sink.close)
        return lambda: [b'X-Rcpt-Args: ' + ' '.join(r).encode() + b'\n' + d for _, r, d in sink.messages]

    def logs(self):
        return all_logs(self.server)

    def test_delivered_to_the_second_exchanger_of_equal_preference(self):
        self.server.start()
        self.start_dns()
        # Exchangers take mail on port 25, whatever port the program listens
        # on; a sink on its SMTP port must get nothing.
        if not sink_can_listen(self.mx, 25):
            self.skipTest('port 25 of %s cannot be had here' % self.mx)
        wrong = SmtpSink(extensions=(), host=self.mx, port=self.server.ports['smtp'])
        self.addCleanup(wrong.close)
        if os.access(SMTP_SINK, os.X_OK):
            messages = self.start_smtp_sink(25)
        else:
            messages = self.start_python_sink(25)
        self.assertEqual(send_remote(self.server, 'someone@remote.test', 'through the exchanger'), {})
        self.assertTrue(queue_files(self.server), 'the message is not in the queue')
        # The sink writes its dump file as the message comes: wait for the end of it.
        self.assertTrue(wait_for(lambda: any(b'through the exchanger' in m for m in messages()),
                                 QUEUE_PASS_SECONDS), self.logs())
        [message] = messages()
        self.assertIn(b'someone@remote.test', message)
        # Delivered in the same pass: the entry is gone, not rescheduled.
        self.assertTrue(wait_for(lambda: not queue_files(self.server), 10), queue_files(self.server))
        self.assertEqual(wrong.messages, [])
        self.server.stop()


def sink_can_listen(address, port):
    """True when a sink could listen on address:port (25 needs root, and
    a mail server of the machine may hold it)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
        return True
    except OSError:
        return False


class QueueToAnAddressLiteral(unittest.TestCase):
    """user@[address] goes to that address on port 25, with no MX look-up
    (no name server runs here)."""

    def test_delivered_to_port_25_of_the_address(self):
        host = own_address(5)
        if not sink_can_listen(host, 25):
            self.skipTest('port 25 of %s cannot be had here' % host)
        server = WdServer()
        self.addCleanup(server.cleanup)
        right = SmtpSink(extensions=(), host=host, port=25)
        self.addCleanup(right.close)
        wrong = SmtpSink(extensions=(), host=host, port=server.ports['smtp'])
        self.addCleanup(wrong.close)
        server.config('wdmail.txt', 'VERBOSE', '2')
        server.start()
        self.assertEqual(send_remote(server, 'someone@[%s]' % host, 'to the literal'), {})
        self.assertTrue(wait_for(lambda: right.messages, QUEUE_PASS_SECONDS), all_logs(server))
        sender, recipients, data = right.messages[0]
        self.assertEqual(recipients, ['<someone@[%s]>' % host])
        self.assertIn(b'to the literal', data)
        self.assertTrue(wait_for(lambda: not queue_files(server), 10), queue_files(server))
        self.assertEqual(wrong.messages, [])
        server.stop()


class ConnectionLimit(unittest.TestCase):
    def test_over_maxservers_the_client_is_told(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdmail.txt', 'MAXSERVERS', '1')
        # A machine name that resolves nowhere: the default domain stays localhost.
        server.hostname = 'wd-unresolvable-name'
        if not isolation_prefix(server.tmp):
            self.skipTest('no namespaces here to rename the machine')
        server.start()
        # The start-up's own probes of the port may still hold the one place.
        def greeted():
            c = socket.create_connection(('127.0.0.1', server.ports['smtp']), timeout=10)
            if c.makefile('rb').readline().startswith(b'220 '):
                return c
            c.close()
            return None
        first = None
        for _ in range(50):
            first = greeted()
            if first:
                break
            time.sleep(0.1)
        self.assertIsNotNone(first)
        with first:
            with socket.create_connection(('127.0.0.1', server.ports['smtp']), timeout=10) as second:
                f = second.makefile('rb')
                self.assertEqual(f.readline(), b'421 localhost Too many connections, try again later\r\n')
                self.assertEqual(f.readline(), b'')
        server.stop()


if __name__ == '__main__':
    unittest.main()
