"""What the program keeps and a user would not guess is said aloud: a last line
without a line feed, the one key pair that serves every TLS connection, a
renewed pair and the lines that wait for a restart; a TLS failure is logged
by the service whose port it was."""

import imaplib
import os
import signal
import socket
import ssl
import subprocess
import unittest

from mailtesthelp import make_tls_key
from wdharness import WdServer, wait_for

NOT_A_PORT = 'not a port (a number from 1 to 65535 or a service name)'


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def certificate(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def logs(server, prefix, debug):
    """The text of the service's main or debug log files."""
    text = ''
    for name in os.listdir(server.path('logs')):
        if name.startswith(prefix) and ('-debug' in name) == debug:
            with open(server.path('logs', name), errors='replace') as f:
                text += f.read()
    return text


class Said(unittest.TestCase):
    def test_unused_lines_key_pairs_and_restarts_are_said(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        make_tls_key(server)
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                        '-days', '2', '-subj', '/CN=web.example', '-keyout', server.path('data', 'web.key'),
                        '-out', server.path('data', 'web.crt')], check=True, capture_output=True)
        server.config('wdweb.txt', 'KEYFILE', '../data/web.key')
        server.config('wdweb.txt', 'CERTFILE', '../data/web.crt')
        # The administration port starts with TLS.
        server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
        # A last line that printf left without its line feed.
        ftp = server.path('data', 'wdftp.txt')
        with open(ftp, 'a') as f:
            f.write('MAXSERVERS 3')
        with open(ftp) as f:
            number = f.read().count('\n') + 1
        server.start()
        said = server.read_output
        # The listeners' banner comes once start-up has said everything.
        self.assertTrue(wait_for(lambda: 'Administration: ' in said(), 60), said())

        unused = ('wdmailtray: %s:%d: MAXSERVERS 3: no line feed ends it, so the line is not used (end the file '
                  'with one)\n' % (os.path.realpath(ftp), number))
        self.assertIn(unused, said())
        pair = ('wdmailtray: wdweb.txt: KEYFILE ../data/web.key, CERTFILE ../data/web.crt: not used; every TLS '
                'connection uses KEYFILE ../data/server.key, CERTFILE ../data/server.crt (named first by '
                'wdmail.txt)\n')
        self.assertIn(pair, said())

        # The web connection comes first, and gets the mail pair like IMAP.
        mail = certificate(server.path('data', 'server.crt'))
        with socket.create_connection(('127.0.0.1', server.ports['admin']), timeout=30) as raw:
            with client_context().wrap_socket(raw) as tls:
                self.assertEqual(tls.getpeercert(binary_form=True), mail)
        imap = imaplib.IMAP4('127.0.0.1', server.ports['imap'], timeout=30)
        imap.starttls(ssl_context=client_context())
        self.assertEqual(imap.sock.getpeercert(binary_form=True), mail)
        imap.logout()

        # A failed handshake on the IMAP port: in the mail services' debug log.
        with socket.create_connection(('127.0.0.1', server.ports['imap']), timeout=30) as s:
            f = s.makefile('rwb')
            f.readline()
            f.write(b'a STARTTLS\r\n')
            f.flush()
            self.assertTrue(f.readline().startswith(b'a OK'))
            f.write(b'no handshake at all\r\n')
            f.flush()
            f.read()
        self.assertTrue(wait_for(lambda: 'SSL Accept failed' in logs(server, 'mail', True), 30))
        self.assertNotIn('SSL Accept failed', logs(server, 'news', True))

        # The pair renewed: said to wait for a restart, and SIGHUP says again
        # what differs.
        make_tls_key(server)
        server.proc.send_signal(signal.SIGHUP)
        renewed = ['wdmailtray: ../data/server.%s changed: takes effect at the next start; until then every TLS '
                   'connection uses the %s read at start\n' % (suffix, what)
                   for suffix, what in (('key', 'key'), ('crt', 'certificate'))]
        self.assertTrue(wait_for(lambda: all(r in said() for r in renewed) and said().count(pair) == 2, 30), said())
        self.assertIn('../data/server.crt changed', logs(server, 'mail', False))

        # A spoilt port at a reload: the old port still listens.
        mailfile = server.path('data', 'wdmail.txt')
        server.config('wdmail.txt', 'SMTP_PORT', '99999')
        with open(mailfile) as f:
            number = f.read().split('\n').index('SMTP_PORT 99999') + 1
        spoilt = ('wdmailtray: %s:%d: SMTP_PORT 99999: %s; after a restart SMTP does not listen; until then SMTP '
                  'listens on 127.0.0.1:%d\n' % (os.path.realpath(mailfile), number, NOT_A_PORT,
                                                 server.ports['smtp']))
        self.assertTrue(wait_for(lambda: spoilt in said(), 30), said())
        self.assertEqual(said().count(spoilt), 1)
        server.stop()


if __name__ == '__main__':
    unittest.main()
