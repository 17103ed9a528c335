"""The Security page: certificate defaults in openssl.conf, and each
certificate action checked with openssl; refused values run nothing."""

import os
import stat
import subprocess
import unittest

from panelcgi import PanelTree


def openssl(*args):
    return subprocess.run(['openssl'] + list(args), capture_output=True, text=True)


class Security(unittest.TestCase):
    def setUp(self):
        self.tree = PanelTree()
        self.addCleanup(self.tree.cleanup)

    def conf(self):
        return self.tree.read('data', 'openssl.conf')

    def test_defaults_rows(self):
        page = self.tree.post([('type', 'editssl'), ('name', 'commonName_default'), ('value', 'mail.example')]).text
        self.assertIn('\r\ncommonName_default = mail.example\r\n', self.conf())
        self.assertIn('name="value" value="mail.example"', page)
        for code, marked in (('au', '<option value="AU" selected>Australia'), ('gb', None)):
            page = self.tree.post([('type', 'editssl'), ('name', 'countryName_default'), ('value', code)]).text
            self.assertEqual(page.count(' selected>'), 0 if marked is None else 1, code)
            if marked:
                self.assertIn(marked, page)

    def test_certificate_actions(self):
        page = self.tree.run('type=editssl').text
        self.assertIn('../data/server.csr', page)
        self.tree.post([('type', 'makecsr'), ('value', '../data/server.csr')])
        key = self.tree.path('data', 'server.key')
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertIn('2048 bit', openssl('rsa', '-in', key, '-noout', '-text').stdout)
        self.assertEqual(openssl('req', '-verify', '-noout', '-in', self.tree.path('data', 'server.csr')).returncode, 0)

        self.tree.post([('type', 'makecert'), ('value', '../data/server.crt')])
        subject = openssl('x509', '-noout', '-subject', '-in', self.tree.path('data', 'server.crt')).stdout
        self.assertIn('CN = localhost', subject)

        self.tree.post([('type', 'makeclientcert'), ('value', 'test')])
        crt, ckey = self.tree.path('server', 'certs', 'test.crt'), self.tree.path('server', 'certs', 'test.key')
        self.assertIn('CN = test', openssl('x509', '-noout', '-subject', '-in', crt).stdout)
        self.assertEqual(stat.S_IMODE(os.stat(ckey).st_mode), 0o600)
        self.assertIn('<option>test', self.tree.run('type=editssl').text)
        self.tree.post([('type', 'revokeclientcert'), ('value', 'test')])
        self.assertFalse(os.path.exists(crt) or os.path.exists(ckey))
        self.assertTrue(os.path.exists(self.tree.path('server', 'crl', 'test.crt')))
        self.assertTrue(os.path.exists(self.tree.path('server', 'crl', 'test.key')))

    def test_refused_values_run_nothing(self):
        for kind, value in [('makecert', '../x'), ('makecsr', 'elsewhere/x.csr'), ('makeclientcert', 'a;b'),
                            ('makeclientcert', 'nobody'), ('makeclientcert', '../test'),
                            ('revokeclientcert', '../data/server')]:
            with self.subTest(kind=kind, value=value):
                self.tree.post([('type', kind), ('value', value)])
        self.assertFalse(os.path.exists(self.tree.path('data', 'server.key')))
        self.assertFalse(os.path.exists(self.tree.path('server', 'certs')))
        self.assertFalse(os.path.exists(self.tree.path('server', 'makecert.log')))
        # Without the token nothing runs either.
        self.tree.run(None, 'type=makecsr&value=../data/server.csr')
        self.assertFalse(os.path.exists(self.tree.path('data', 'server.csr')))


if __name__ == '__main__':
    unittest.main()
