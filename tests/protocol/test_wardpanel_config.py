"""The Domains and Mail pages: each row shows the stored value, and a posted
row is written into wdmail.txt and shown by the next page."""

import re
import unittest

from panelcgi import PanelTree, run_cgi


def row(page, key):
    """The form of one row (from its key's hidden field to the form's end)."""
    m = re.search(r'name="name" value="%s">(.*?)</form>' % re.escape(key), page, re.S)
    return m.group(1) if m else None


class ConfigPages(unittest.TestCase):
    def setUp(self):
        self.tree = PanelTree()
        self.addCleanup(self.tree.cleanup)

    def mailfile(self):
        return self.tree.read('data', 'wdmail.txt')

    def test_rows_show_the_stored_values(self):
        self.tree.config('wdmail.txt', 'NOSMTP', '1')
        self.tree.config('wdmail.txt', 'DOMAIN', 'b.example, a.example, b.example')
        mail = self.tree.run('type=editmail').text
        self.assertNotIn('Update', row(mail, 'DNS'))  # name servers change only with SMTP on
        self.assertIn('No <input type="radio" name="value" checked value="1">', row(mail, 'NOSMTP'))
        self.assertIsNone(row(mail, 'EXEMPT'))  # no smart host, no smart-host rows
        domains = self.tree.run('type=editdomains').text
        self.assertIn('value="testdomains"><input type="submit" value="Test DNS">', domains)
        self.assertIn('<textarea name="value" rows=3 cols=40 nowrap>a.example\nb.example</textarea>',
                      row(domains, 'DOMAIN'))

    def test_a_posted_row_is_stored_and_shown(self):
        page = self.tree.post([('type', 'editmail'), ('name', 'SEARCHINTERVAL'), ('value', '5')],
                              query='refresh=yes').text
        self.assertIn('\r\nSEARCHINTERVAL 5\r\n', self.mailfile())
        self.assertIn('name="value" value="5"', row(page, 'SEARCHINTERVAL'))
        self.assertEqual(self.tree.read('data', 'wdmail.bak'), self.mailfile())
        page = self.tree.post([('type', 'editmail'), ('name', 'SMART_HOST'), ('value', 'relay.example')]).text
        self.assertIsNotNone(row(page, 'EXEMPT'))
        page = self.tree.post([('type', 'editdomains'), ('name', 'DOMAIN'),
                               ('value', 'c.example\r\nd.example')]).text
        self.assertIn('\r\nDOMAIN c.example\r\nDOMAIN d.example\r\n', self.mailfile())

    def test_refused_posts_leave_the_file(self):
        before = self.mailfile()
        refused = [
            [('type', 'editmail'), ('name', 'KEYFILE'), ('value', '/etc/shadow')],  # no row posts it
            [('type', 'editmail'), ('name', 'DNS'), ('value', '127.0.0.1')],      # a Domains key
            [('type', 'editmail'), ('name', 'BIND'), ('value', '1.2.3.4\nRELAY 1')],
            [('type', 'editmail'), ('name', 'BIND'), ('value', '1.2.3.4\rRELAY 1')],
            [('type', 'editnews'), ('name', 'SMTP_PORT'), ('value', '25')],       # a Mail key
            [('type', 'editssl'), ('name', 'default_bits'), ('value', '512')],      # no Security row posts it
        ]
        for fields in refused:
            with self.subTest(fields):
                self.assertIn('Not saved', self.tree.post(fields).text)
        self.tree.run('type=editmail&name=BIND&value=9.9.9.9', method='GET')
        self.tree.run(None, 'type=editmail&name=BIND&value=9.9.9.9')
        self.assertEqual(self.mailfile(), before)


class ServicePages(unittest.TestCase):
    def setUp(self):
        self.tree = PanelTree()
        self.addCleanup(self.tree.cleanup)

    def test_news_ftp_and_web_rows(self):
        self.tree.config('wdnews.txt', 'NEWSINTERVAL', '15')
        news = self.tree.run('type=editnews').text
        self.assertIn('name="value" value="15"', row(news, 'NEWSINTERVAL'))
        self.tree.post([('type', 'editnews'), ('name', 'NEWSINTERVAL'), ('value', '30')])
        self.assertIn('\r\nNEWSINTERVAL 30\r\n', self.tree.read('data', 'wdnews.txt'))
        self.assertNotIn('NEWSINTERVAL 15', self.tree.read('data', 'wdnews.txt'))

        # The tree's NOANONYMOUS: No; switched back on by the row: Yes.
        ftp = self.tree.run('type=editftp').text
        self.assertIn('No <input type="radio" name="value" checked value="1">', row(ftp, 'NOANONYMOUS'))
        ftp = self.tree.post([('type', 'editftp'), ('name', 'NOANONYMOUS'), ('value', '0')]).text
        self.assertIn('Yes <input type="radio" name="value" checked value="0">', row(ftp, 'NOANONYMOUS'))
        self.assertIn('\nNOANONYMOUS 0\r\n', self.tree.read('data', 'wdftp.txt'))

        self.tree.config('wdweb.txt', 'BYPASSPROXY', 'a.example,b.example')
        self.tree.config('wdweb.txt', 'MAPMIME', '.x text/x')
        with open(self.tree.path('data', 'wdweb.txt'), 'a') as f:
            f.write('MAPMIME .x text/x\n')
        web = self.tree.run('type=editweb').text
        self.assertIn('Edit Web Configuration', web)
        self.assertIn('<textarea rows=4 cols=30 name="value" nowrap>a.example\nb.example</textarea>',
                      row(web, 'BYPASSPROXY'))
        self.assertIn('rows=2 cols=40 wrap>.x text/x</textarea>', row(web, 'MAPMIME'))
        self.tree.post([('type', 'editweb'), ('name', 'BYPASSPROXY'), ('value', 'a.example\r\nc.example')])
        self.assertIn('\r\nBYPASSPROXY a.example,c.example\r\n', self.tree.read('data', 'wdweb.txt'))


class StatsProgram(unittest.TestCase):
    def test_stats_cgi_reads_the_server_scoreboard(self):
        tree = PanelTree()
        self.addCleanup(tree.cleanup)
        program = tree.path('inetpub', 'wardpanel', 'stats.cgi')
        if not __import__('os').path.exists(program):
            self.skipTest('stats is not built')
        header = 'ROW\tPROTOCOL\tTIMESTAMP\tBYTES_READ\tBYTES_SENT\tCONNECTIONS\tREQUESTS\tACTIVE\r\n'
        tree.write('server/scoreboard-B.tab', header + '0\t11\t1000\t0\t0\t0\t0\t0\t\r\n'
                   '1\t11\t1120\t15000\t0\t0\t0\t0\t\r\n')
        page = run_cgi(program, 'protocol=11&interval=day', sanitizer_dir=tree.sanitizer)
        self.assertEqual(page.returncode, 0)
        self.assertIn('Kbps Read ( min 0, max 1 )', page.text)
        self.assertIn('<option selected value="11">TFTP', page.text)
        done = run_cgi(program, '', env={'PATH': '/usr/bin'})
        self.assertEqual(done.returncode, 0)


if __name__ == '__main__':
    unittest.main()
