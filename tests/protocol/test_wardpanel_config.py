"""The Domains and Mail pages: each row shows the stored value, and a posted
row is written into wdmail.txt and shown by the next page."""

import re
import unittest

from panelcgi import PanelTree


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
            [('type', 'editnews'), ('name', 'NEWSHOST'), ('value', 'x')],          # no News rows yet
        ]
        for fields in refused:
            with self.subTest(fields):
                self.assertIn('Not saved', self.tree.post(fields).text)
        self.tree.run('type=editmail&name=BIND&value=9.9.9.9', method='GET')
        self.tree.run(None, 'type=editmail&name=BIND&value=9.9.9.9')
        self.assertEqual(self.mailfile(), before)


if __name__ == '__main__':
    unittest.main()
