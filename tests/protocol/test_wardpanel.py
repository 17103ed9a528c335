"""The administration program run as a CGI program in a fixture tree: the
login gate, the form token, and each list, add, modify and delete checked in
the files they change."""

import html.parser
import os
import stat
import subprocess
import threading
import unittest
from urllib.parse import quote

from panelcgi import PanelTree, run_cgi
from wdharness import ADMIN_PASSWORD, set_account_password


class PageParser(html.parser.HTMLParser):
    """Start tags and text of a page, as a browser would see them."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.data = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.data.append(data)

    def text(self):
        return ''.join(self.data)

    def values(self):
        return [a.get('value', '') for _, a in self.tags]


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.tree = PanelTree()
        self.addCleanup(self.tree.cleanup)

    def accounts(self):
        return self.tree.read('data', 'accounts')

    def has_account(self, name):
        return any(line.split(':')[0].lower() == name.lower()
                   for line in self.accounts().splitlines() if not line.startswith('#'))


class LoginGate(PanelTest):
    def test_only_root_with_its_password_gets_the_pages(self):
        set_account_password(self.tree.path('data', 'accounts'), 'test', 'testpw')
        with open(self.tree.path('data', 'accounts'), 'a') as f:
            f.write('root@example.test:{MD5}%s:0:0:0:::0:0:ffffffff::Domain root:0:ffffffff:0:0\n'
                    % __import__('hashlib').md5(b'domainpw').hexdigest())
        cases = [
            ('no credentials', None, None, 401),
            ('wrong password', 'root', 'wrong', 401),
            ('unknown user', 'nobody', 'x', 401),
            ('another account', 'test', 'testpw', 403),
            ('domain administrator', 'root@example.test', 'domainpw', 403),
            ('root', 'root', ADMIN_PASSWORD, 200),
        ]
        for label, user, password, status in cases:
            with self.subTest(label):
                page = self.tree.run('type=listuser', user=user, password=password)
                self.assertEqual(page.status, status, page.text)
                self.assertEqual(page.headers.get('x-frame-options'), 'DENY')
                if status == 401:
                    self.assertIn('Basic', page.headers.get('www-authenticate', ''))
                if status != 200:
                    self.assertNotIn('Accounts</th>', page.text)
                else:
                    self.assertIn('Accounts</th>', page.text)

    def test_the_tree_root_password_never_logs_in(self):
        # The shipped line, before the harness set a password.
        self.tree.write('data/accounts', self.tree.read('data', 'accounts').replace(
            self.accounts().splitlines()[3], 'root:{LOCKED}:0:0:0:::0:0:ffffffff::System administrator:0:ffffffff:0:0'))
        for password in ('', '{LOCKED}', 'LOCKED', 'root'):
            self.assertEqual(self.tree.run('type=listuser', password=password).status, 401)

    def test_outside_the_gateway_and_a_short_body(self):
        done = subprocess.run([self.tree.program], cwd=os.path.dirname(self.tree.program),
                              env={k: v for k, v in os.environ.items() if k != 'GATEWAY_INTERFACE'},
                              capture_output=True)
        self.assertEqual((done.returncode, done.stdout), (1, b'Must be run in CGI mode!!!\n'))
        page = self.tree.run(None, b'type=listuser', extra_env={'CONTENT_LENGTH': '50'})
        self.assertEqual((page.returncode, page.status), (1, 400))
        self.assertIn('Error reading stdin', page.text)


class ChangesNeedTheToken(PanelTest):
    def test_get_or_a_missing_token_changes_nothing(self):
        self.tree.write('data/aliases.txt', 'staff: test\r\n')
        self.tree.write('data/replicate.txt', 'pop.example.org bob pw bob@example.test -pop -domain:\r\n')
        before = {f: self.tree.read('data', f) for f in ('accounts', 'aliases.txt', 'replicate.txt')}
        attempts = [
            'type=deluser&userid=test',
            'type=adduser&userid=eve&password=x',
            'type=delaliases&name=staff&value=test',
            'type=addaliases&name=x&value=y&doit=yes',
            'type=delgrab&server=pop.example.org&account=bob',
        ]
        for fields in attempts:
            with self.subTest(fields):
                # A link (GET), a foreign form without the token, one with a wrong token.
                self.tree.run('?' + fields, method='GET')
                self.tree.run(None, fields)
                self.tree.run(None, fields + '&token=' + '0' * 64)
                # A GET carrying the right token in its query is no form either.
                self.tree.run(fields + '&token=' + self.tree.token(), method='GET')
        for f, text in before.items():
            self.assertEqual(self.tree.read('data', f), text, f)
        page = self.tree.run(None, 'type=deluser&userid=test')
        self.assertIn('Not changed', page.text)
        # The same change from a form of the pages goes through.
        self.tree.post([('type', 'deluser'), ('userid', 'test')])
        self.assertFalse(self.has_account('test'))


class RequestFields(PanelTest):
    def test_fields_and_page_selection(self):
        cases = [
            # (query, body, expected in page, not expected)
            (None, b'', 'System&nbsp;Administration</h4>', None),  # home page: nothing asked
            ('type=none', b'', None, 'System&nbsp;Administration</h4>'),
            ('type=listqueue&refresh=30', b'', 'content="30;url=wardpanel.cgi?type=listqueue&amp;refresh=30"', None),
            ('type=none&refresh=10', b'', None, 'http-equiv="Refresh"'),
            ('refresh=yes&type=listgrab', b'', None, 'http-equiv="Refresh"'),
            ('type=ListUser', b'', None, 'Accounts</th>'),
            (None, b'type=ListUser', 'Accounts</th>', None),
            (None, b'type=listqueue', None, 'Message Queue'),
        ]
        for query, body, present, absent in cases:
            with self.subTest(query=query, body=body):
                page = self.tree.run(query, body)
                self.assertEqual(page.status, 200)
                if present:
                    self.assertIn(present, page.text)
                if absent:
                    self.assertNotIn(absent, page.text)

    def test_long_bodies_are_read_whole(self):
        # A type after byte 1,025 still selects its page; a long value is kept.
        filler = 'x=' + 'a' * 2000
        page = self.tree.run(None, filler + '&type=listuser')
        self.assertIn('Accounts</th>', page.text)
        target = 'list' + ',t' * 700
        self.tree.post([('type', 'addaliases'), ('name', 'long'), ('value', target), ('doit', 'yes')])
        self.assertIn('long: ' + target + '\r\n', self.tree.read('data', 'aliases.txt'))
        page = self.tree.run(None, b'x' * 70000)
        self.assertEqual(page.status, 413)


class Grabber(PanelTest):
    def setUp(self):
        super().setUp()
        self.tree.write('data/replicate.txt',
                        '# grabbed mailboxes\r\n\r\n\tindented comment\r\n'
                        'imap.example.org ann secret1 ann@example.test -pop -imap -domain:a.example -norm -mbox:Old Mail\r\n'
                        'pop.example.org bob secret2 bob@example.test -pop -domain:\r\n')

    def lines(self):
        return self.tree.read('data', 'replicate.txt').split('\r\n')[:-1]

    def test_list_add_modify_delete(self):
        page = PageParser(self.tree.run('type=listgrab').text)
        self.assertIn('imap.example.org', page.text())
        self.assertIn('a.example', page.values())  # From Domain without "-norm"
        self.assertNotIn('secret1', self.tree.run('type=listgrab').text)

        self.tree.post([('type', 'addgrab'), ('doit', 'yes'), ('server', 'new.example.org'), ('account', 'cy'),
                        ('password', 'pw3'), ('domain', ''), ('address', 'cy@example.test')])
        self.assertEqual(self.lines(), [
            'imap.example.org ann secret1 ann@example.test -pop -imap -domain:a.example -norm -mbox:Old Mail',
            'pop.example.org bob secret2 bob@example.test -pop -domain:',
            'new.example.org cy pw3 cy@example.test -pop -domain:'])
        self.assertIn('\tindented comment', self.tree.read('data', 'replicate.bak'))
        for name in ('replicate.txt', 'replicate.bak'):
            self.assertEqual(stat.S_IMODE(os.stat(self.tree.path('data', name)).st_mode), 0o600)

        # Modify with an empty password: the old password, place and IMAP options stay.
        self.tree.post([('type', 'modgrab'), ('doit', 'yes'), ('server', 'imap.example.org'), ('account', 'ann'),
                        ('password', ''), ('domain', 'b.example'), ('address', 'ann2@example.test')])
        self.assertEqual(self.lines()[0], 'imap.example.org ann secret1 ann2@example.test -pop -domain:b.example'
                                          ' -imap -norm -mbox:Old Mail')
        # Adding the same host and user again moves it to the end; another case is another entry.
        self.tree.post([('type', 'addgrab'), ('doit', 'yes'), ('server', 'pop.example.org'), ('account', 'bob'),
                        ('password', 'new'), ('address', 'bob@example.test')])
        self.tree.post([('type', 'addgrab'), ('doit', 'yes'), ('server', 'pop.example.org'), ('account', 'BOB'),
                        ('password', 'new'), ('address', 'bob@example.test')])
        self.assertEqual([l.split()[1] for l in self.lines()], ['ann', 'cy', 'bob', 'BOB'])
        self.tree.post([('type', 'delgrab'), ('server', 'new.example.org'), ('account', 'cy')])
        self.assertEqual([l.split()[1] for l in self.lines()], ['ann', 'bob', 'BOB'])

    def test_the_modify_form_never_shows_the_password(self):
        page = self.tree.post([('type', 'modgrab'), ('server', 'pop.example.org'), ('account', 'bob')])
        self.assertIn('Modify grabber account', page.text)
        self.assertNotIn('secret2', page.text)

    def test_values_with_blanks_are_refused(self):
        before = self.tree.read('data', 'replicate.txt')
        for field, value in [('password', 'a -norm'), ('domain', 'x.example -norm'), ('server', 'a b'),
                             ('address', ''), ('password', '')]:
            with self.subTest(field=field, value=value):
                fields = dict(type='addgrab', doit='yes', server='s.example', account='u', password='p',
                              domain='', address='u@example.test')
                fields[field] = value
                page = self.tree.post(list(fields.items()))
                self.assertIn('Not saved', page.text)
        self.assertEqual(self.tree.read('data', 'replicate.txt'), before)


class Accounts(PanelTest):
    def test_create_change_modify_delete_export(self):
        self.tree.config('wdweb.txt', 'USERROOT', '../users')
        page = self.tree.post([('type', 'adduser'), ('domain', 'example.test'), ('userid', 'Jane'),
                               ('password', 'pw1'), ('again', 'pw1'), ('username', 'Jane Doe'),
                               ('services', 'POP'), ('services', 'IMAP'), ('quota', '5')])
        self.assertEqual(page.returncode, 0, page.text)
        line = [l for l in self.accounts().splitlines() if l.lower().startswith('jane|example.test:') or
                l.lower().startswith('jane@example.test:')]
        self.assertEqual(len(line), 1, self.accounts())
        fields = line[0].split(':')
        self.assertEqual((fields[5], fields[9], fields[11]), ('root', '3', 'Jane Doe'))
        self.assertTrue(os.path.isdir(self.tree.path('mail', 'jane@example.test', 'inbox')))
        self.assertTrue(os.path.isdir(self.tree.path('users', 'jane@example.test', 'public_html')))
        self.assertIn('Jane Doe', page.text)  # the list follows, searched for the account

        # Type and level through the list's Change button.
        self.tree.post([('type', 'adduser'), ('userid', 'jane@example.test'), ('password', '*'),
                        ('enabled', '0'), ('level', '0')])
        jane = [l for l in self.accounts().splitlines() if l.lower().startswith('jane')][0].split(':')
        self.assertEqual(jane[2], '1')  # stored: disabled
        export = self.tree.post([], query='type=exportuser')
        self.assertEqual(export.headers['content-type'], 'text/plain; name="address-list.txt"')
        self.assertEqual(export.text.split('\r\n'), ['root@example.test', 'test@example.test', ''])

        # Modify: an empty password keeps the stored one; the full name changes.
        stored = jane[1]
        self.tree.post([('type', 'moduser'), ('userid', 'jane@example.test'), ('doit', '1'),
                        ('username', 'Jane Roe'), ('services', 'POP')])
        jane = [l for l in self.accounts().splitlines() if l.lower().startswith('jane')][0].split(':')
        self.assertEqual((jane[1], jane[11], jane[9]), (stored, 'Jane Roe', '1'))

        self.tree.post([('type', 'deluser'), ('userid', 'jane@example.test')])
        self.assertFalse(self.has_account('jane@example.test'))
        self.assertFalse(os.path.exists(self.tree.path('mail', 'jane@example.test')))
        self.assertFalse(os.path.exists(self.tree.path('users', 'jane@example.test')))

    def test_refusals(self):
        cases = [
            ([('userid', 'x'), ('password', '')], 'Password? ', 0),
            ([('userid', 'x'), ('password', 'a'), ('again', 'b')], 'Password mismatch!!!', 0),
            ([('userid', 'test'), ('password', 'new')], 'Could not add account', 1),
            ([('userid', '..'), ('password', 'a')], 'Could not add account', 1),
            ([('userid', 'a'), ('domain', '../x'), ('password', 'a')], 'Could not add account', 1),
            ([('userid', 'a:b'), ('password', 'a')], 'Could not add account', 1),
        ]
        before = self.accounts()
        for fields, text, status in cases:
            with self.subTest(fields):
                page = self.tree.post([('type', 'adduser')] + fields)
                self.assertIn(text, page.text)
                self.assertEqual(page.returncode, status)
        # A stored form the file cannot hold leaves the account as it was.
        page = self.tree.post([('type', 'moduser'), ('userid', 'test'), ('doit', '1'),
                               ('password', '{x}' + 'p' * 300)])
        self.assertEqual((page.returncode, 'Could not modify account' in page.text), (1, True))
        page = self.tree.post([('type', 'deluser'), ('userid', 'nobody')])
        self.assertEqual((page.returncode, 'Could not remove account' in page.text), (1, True))
        page = self.tree.post([('type', 'moduser'), ('userid', 'nobody'), ('doit', '1')])
        self.assertEqual((page.returncode, 'Could not modify account' in page.text), (1, True))
        self.assertEqual(self.accounts(), before)

    def test_root_changes_its_own_password(self):
        page = self.tree.post([('type', 'moduser'), ('userid', 'root'), ('doit', '1'), ('password', 'fresh-pw'),
                               ('again', 'fresh-pw'), ('services', 'POP')])
        self.assertEqual(page.returncode, 0, page.text)
        self.assertEqual(self.tree.run('type=listuser').status, 401)
        again = self.tree.run('type=listuser', password='fresh-pw')
        self.assertEqual(again.status, 200)
        # The page after the change carries the token that now holds.
        token = __import__('re').search(r'name="token" value="([0-9a-f]+)"', page.text).group(1)
        self.assertIn(token, again.text)

    def test_a_huge_quota_is_capped_not_wrapped(self):
        self.tree.post([('type', 'adduser'), ('userid', 'big'), ('password', 'pw'), ('quota', '99999999999999')])
        with open(self.tree.path('mail', 'big', 'inbox', 'control.ctl')) as f:
            control = f.read()
        self.assertIn(str(0xFFFFFFFF * 1048576), control)

    def test_two_accounts_added_at_once_both_land(self):
        results = []

        def add(name):
            results.append(self.tree.post([('type', 'adduser'), ('userid', name), ('password', 'pw')]))
        self.tree.token()
        threads = [threading.Thread(target=add, args=('user%d' % i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.returncode for r in results], [0] * 6)
        for i in range(6):
            self.assertTrue(self.has_account('user%d' % i), self.accounts())
        self.assertTrue(self.has_account('test'))


class AliasesAndVirtualUsers(PanelTest):
    def test_aliases_add_modify_delete(self):
        self.tree.write('data/aliases.txt', 'staff: a, b  \r\nstaff: a, b\r\n#old: x\r\nlast: y')
        page = PageParser(self.tree.run('type=listaliases').text)
        self.assertIn('a, b', page.values())
        # Removing one of two identical lines comments out only the first.
        self.tree.post([('type', 'delaliases'), ('name', 'staff'), ('value', 'a, b')])
        self.assertEqual(self.tree.read('data', 'aliases.txt'), '#taff: a, b  \r\nstaff: a, b\r\n#old: x\r\nlast: y')
        # A modify comments the old line out and appends the new one on a line of its own.
        self.tree.post([('type', 'modaliases'), ('doit', 'yes'), ('origname', 'last'), ('origvalue', 'y'),
                        ('name', 'last'), ('value', 'z')])
        self.assertEqual(self.tree.read('data', 'aliases.txt'),
                         '#taff: a, b  \r\nstaff: a, b\r\n#old: x\r\n#ast: y\r\nlast: z\r\n')
        for name in ('a:b', '#x', ' lead'):
            with self.subTest(name=name):
                page = self.tree.post([('type', 'addaliases'), ('doit', 'yes'), ('name', name), ('value', 'v')])
                self.assertIn('Not saved', page.text)
        self.assertIn('Alias name? ', self.tree.post([('type', 'addaliases'), ('value', 'v')]).text)
        self.assertEqual(self.tree.read('data', 'aliases.txt').count('\n'), 5)

    def test_virtual_users(self):
        self.tree.post([('type', 'addvirtuser'), ('doit', 'yes'), ('name', 'sales@example.test'),
                        ('value', 'test')])
        self.assertTrue(self.tree.read('data', 'virtusertable.txt').endswith('sales@example.test test\r\n'))
        page = self.tree.post([('type', 'addvirtuser'), ('doit', 'yes'), ('name', 'two words'), ('value', 'v')])
        self.assertIn('Not saved', page.text)
        self.tree.post([('type', 'delvirtuser'), ('name', 'sales@example.test'), ('value', 'test')])
        self.assertIn('#ales@example.test test\r\n', self.tree.read('data', 'virtusertable.txt'))
        self.assertIn('Virtual User Table', self.tree.run('type=listvirtuser').text)


class HostileValues(PanelTest):
    SCRIPT = '<script>alert(1)</script>'

    def test_markup_comes_back_as_text(self):
        s = self.SCRIPT
        self.tree.post([('type', 'adduser'), ('userid', 'mallory'), ('password', 'pw'), ('username', s)])
        self.tree.post([('type', 'addaliases'), ('doit', 'yes'), ('name', 'evil'), ('value', s)])
        self.tree.post([('type', 'addgrab'), ('doit', 'yes'), ('server', s), ('account', 'u'), ('password', 'p'),
                        ('address', 'u@example.test')])
        os.makedirs(self.tree.path('queue'), exist_ok=True)
        self.tree.write('queue/WD1.ctl', '0000000000:0000000000:0000000100:0000000200:0000000000:0000001500:'
                                         'a@example.org:%s@example.org:<id@x>:-:-\n' % s)
        pages = [('search=*&type=listuser', 'Accounts'), ('type=listaliases', 'Aliases'),
                 ('type=listgrab', 'Grab Remote'), ('type=listqueue', 'Message Queue')]
        for query, title in pages:
            with self.subTest(query):
                page = self.tree.run(query)
                self.assertIn(title, page.text)
                parsed = PageParser(page.text)
                self.assertNotIn('script', [t for t, _ in parsed.tags])
                self.assertIn(s, parsed.text() + ''.join(parsed.values()))

    def test_encoded_line_ends_never_add_a_line(self):
        crlf = '\r\nextra: injected'
        self.tree.post([('type', 'addaliases'), ('doit', 'yes'), ('name', 'one'), ('value', 'a' + crlf)])
        self.tree.post([('type', 'addvirtuser'), ('doit', 'yes'), ('name', 'v@example.test'),
                        ('value', 'b\r\nz@example.test c')])
        self.tree.post([('type', 'addgrab'), ('doit', 'yes'), ('server', 'h.example\r\n'), ('account', 'u\r\n'),
                        ('password', 'p\r\nx'), ('address', 'u@example.test'), ('domain', 'd\r\n')])
        self.tree.post([('type', 'adduser'), ('userid', 'carol'), ('password', 'pw'),
                        ('username', 'Carol\r\ninjected:x')])
        aliases = self.tree.read('data', 'aliases.txt')
        self.assertTrue(aliases.endswith('one: a  extra: injected\r\n'), aliases)
        self.assertNotIn('\nz@example.test', self.tree.read('data', 'virtusertable.txt'))
        self.assertEqual(self.tree.read('data', 'replicate.txt'),
                         'h.example u px u@example.test -pop -domain:d\r\n')
        self.assertFalse(any(l.startswith('injected') for l in self.accounts().splitlines()))


class Queue(PanelTest):
    def test_entries_sizes_and_finished_recipients(self):
        os.makedirs(self.tree.path('queue'), exist_ok=True)
        line = '%010d:0000000000:0000000100:%010d:0000000000:%010d:a@example.org:%s:<id@x>:-:-\n'
        self.tree.write('queue/WD1.ctl', line % (0, 100 + 90061, 1500, 'one@example.org') +
                        line % (256, 100 + 90061, 1500, 'done@example.org'))
        self.tree.write('queue/WD2.ctl', ('%010d:0000001000:' % 0) + (line % (0, 200, 1023, 'two@example.org'))[22:])
        page = self.tree.run('type=listqueue&refresh=30').text
        self.assertIn('1 Kb, Elapsed: 1 01:01<ol>', page)
        self.assertIn('1023 bytes, Deferred: ', page)
        self.assertIn('<li><strike>done@example.org</strike>', page)
        self.assertIn('<li>one@example.org', page)


if __name__ == '__main__':
    unittest.main()
