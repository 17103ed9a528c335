"""Script pages that read a mailbox through the program's own POP3 and IMAP
listeners: message and attachment loops, messages by UID and by number,
server-side sorting, folder actions on the IMAP account and saveto(."""

import email
import imaplib
import os
import socket
import unittest

from mailtesthelp import add_account, send_mail, stored_messages
from wdharness import WdServer, wait_for

USER = 'remote'
PASSWORD = 'remote-secret'

ALPHA = b'From: Ann <ann@example.org>\r\nTo: remote@localhost\r\nSubject: alpha\r\n\r\nfirst body\r\n'
BETA = (b'From: bob@example.org\r\nTo: remote@localhost\r\nSubject: beta\r\nMIME-Version: 1.0\r\n'
        b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
        b'--b1\r\nContent-Type: text/plain\r\n\r\nsecond body\r\n'
        b'--b1\r\nContent-Type: application/octet-stream; name="data.bin"\r\n'
        b'Content-Disposition: attachment; filename="data.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
        + email.base64mime.body_encode(b'x' * 2048).encode() + b'\r\n--b1--\r\n')

HEAD = 'write(Content-Type: text/plain\\r\\n\\r\\n)\n'

IMAP_PAGE = HEAD + '''select imap(%(user)s:%(password)s@127.0.0.1:%(port)d) INBOX
write(count=$#\\n)
sortex(REVERSE SUBJECT, ALL)
write(sorted=$#\\n)
for each message
uid($u)
write(msg $#: $s $u\\n)
for each attachment
write(att $? $- $+\\n)
next
next
select imap(%(user)s:%(password)s@127.0.0.1:%(port)d) INBOX
getmsgbyuid(1)
flags($g)
write(byuid=$s $g\\n)
create(Saved)
copy(Saved)
set $f = ann@example.org
set $t = remote@localhost
set $s = saved copy
set $b = saved body
saveto(Saved)
'''

POP3_PAGE = HEAD + '''select pop3(%(user)s:%(password)s@127.0.0.1:%(port)d) INBOX
write(count=$#\\n)
sortex(SUBJECT, ALL)
write(sorted=$#\\n)
set $s = unchanged
getmsgbyuid(1)
write(byuid=$s\\n)
getmsgbyseq(2)
write(byseq=$s\\n)
for each message(brief)
write(msg $#: $s\\n)
next
'''

REFUSED_PAGE = HEAD + '''select imap(%(user)s:wrong@127.0.0.1:%(port)d) INBOX
write(count=$#\\n)
for each message
write(never\\n)
next
'''


def get(port, path):
    """The body of a page (the script writes its own head's end)."""
    with socket.create_connection(('127.0.0.1', port), timeout=60) as s:
        s.sendall(b'GET ' + path.encode() + b' HTTP/1.0\r\n\r\n')
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    reply = b''.join(chunks)
    return reply.partition(b'\r\n\r\n')[2].decode('latin-1')


class ScriptRemoteMailbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        add_account(cls.server, USER, PASSWORD)
        cls.server.start()
        for message in (ALPHA, BETA):
            send_mail(cls.server, USER + '@localhost', message)
        assert wait_for(lambda: len(stored_messages(cls.server, USER)) == 2)
        pages = {'imap.wds': (IMAP_PAGE, 'imap'), 'pop3.wds': (POP3_PAGE, 'pop3'),
                 'refused.wds': (REFUSED_PAGE, 'imap')}
        for name, (text, service) in pages.items():
            with open(cls.server.path('cgi-bin', name), 'w') as f:
                f.write(text % {'user': USER, 'password': PASSWORD, 'port': cls.server.ports[service]})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def page(self, name):
        return get(self.server.ports['http'], '/cgi-bin/' + name)

    def test_imap(self):
        self.assertEqual(self.page('imap.wds'),
                         'count=2\nsorted=2\n'
                         # the text part comes first, as an attachment without a name
                         'msg 1: beta 2\natt  12 bytes 12\natt data.bin 2 Kb 2048\n'
                         'msg 2: alpha 1\n'
                         'byuid=alpha \\Seen\n')
        imap = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        try:
            imap.login(USER, PASSWORD)
            typ, data = imap.select('Saved')
            self.assertEqual(typ, 'OK', data)
            typ, data = imap.fetch('1:*', '(BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
            subjects = sorted(part[1].decode().strip() for part in data if isinstance(part, tuple))
            self.assertEqual(subjects, ['Subject: alpha', 'Subject: saved copy'])
            # The inbox keeps both: copy( leaves the source.
            typ, data = imap.select('INBOX')
            self.assertEqual(data, [b'2'])
        finally:
            imap.logout()

    def test_pop3(self):
        self.assertEqual(self.page('pop3.wds'),
                         'count=2\nsorted=2\nbyuid=unchanged\nbyseq=beta\nmsg 1: alpha\nmsg 2: beta\n')

    def test_refused_login_walks_nothing(self):
        self.assertEqual(self.page('refused.wds'), 'count=0\n')


if __name__ == '__main__':
    unittest.main()
