"""What the news store holds, on raw sockets: one copy per group, unique and
unrepeated Message-IDs, article numbers that do not wrap, and the overview
kept beside the articles across a restart."""

import os
import unittest

from test_nntp_hostile import Connection, queue_files, stored
from test_nntp_server import start_two_groups

GROUP = 'local.general'


class NntpArticles(unittest.TestCase):
    def setUp(self):
        start_two_groups(self)
        self.c = self.connect()

    def connect(self):
        c = Connection(self.server.ports['nntp'])
        self.addCleanup(c.close)
        return c

    def post(self, head, body=b'body\r\n', c=None):
        c = c or self.c
        self.assertTrue(c.command(b'POST').startswith(b'340'))
        c.send(head + b'\r\n' + body + b'.\r\n')
        return c.line()

    def multiline(self, command, c=None):
        c = c or self.c
        first = c.command(command)
        lines = []
        if first[:3] in (b'224', b'211', b'220'):
            while True:
                line = c.line()
                if line == b'.\r\n':
                    break
                lines.append(line)
        return first, lines

    def test_repeated_group_names_store_one_copy(self):
        reply = self.post(b'Newsgroups: local.general,LOCAL.General, local.general ,local.second,Local.Second,'
                          b'local.general\r\nSubject: twice\r\n')
        self.assertTrue(reply.startswith(b'240'), reply)
        self.assertEqual(len(stored(self.server, GROUP)), 1)
        self.assertEqual(len(stored(self.server, 'local.second')), 1)
        # One group alone, named in every spelling: the file itself moves in.
        self.assertTrue(self.post(b'Newsgroups: local.second,LOCAL.SECOND\r\n').startswith(b'240'))
        self.assertEqual(len(stored(self.server, 'local.second')), 2)
        self.assertEqual(queue_files(self.server), [])

    def test_server_made_ids_differ(self):
        other = self.connect()
        ids = []
        for c in (self.c, other, self.c, other, self.c):
            reply = self.post(b'Newsgroups: local.general\r\n', c=c)
            self.assertTrue(reply.startswith(b'240'), reply)
            ids.append(reply.split()[1])
        self.assertEqual(len(set(ids)), len(ids), ids)
        self.c.command(b'GROUP local.general')
        _, over = self.multiline(b'OVER 1-')
        self.assertEqual(sorted(line.split(b'\t')[4] for line in over), sorted(b'<' + i + b'>' for i in ids))

    def test_known_message_ids_are_refused(self):
        head = b'Newsgroups: local.general\r\nMessage-ID: <dup1@x>\r\n'
        self.assertTrue(self.post(head).startswith(b'240'))
        self.assertTrue(self.post(head).startswith(b'441'))
        # Known in another group too: ids are unique across the server.
        self.assertTrue(self.post(b'Newsgroups: local.second\r\nMessage-ID: <dup1@x>\r\n').startswith(b'441'))
        self.assertTrue(self.c.command(b'IHAVE <dup1@x>').startswith(b'435'))
        # Offered by IHAVE, then posted elsewhere before the transfer ends.
        self.assertTrue(self.c.command(b'IHAVE <race@x>').startswith(b'335'))
        other = self.connect()
        self.assertTrue(self.post(b'Newsgroups: local.general\r\nMessage-ID: <race@x>\r\n', c=other)
                        .startswith(b'240'))
        self.c.send(b'Newsgroups: local.general\r\nMessage-ID: <race@x>\r\n\r\nbody\r\n.\r\n')
        self.assertTrue(self.c.line().startswith(b'437'))
        self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211 2 1 2 '))
        _, over = self.multiline(b'OVER 1-')
        self.assertEqual([line.split(b'\t')[4] for line in over], [b'<dup1@x>', b'<race@x>'])
        self.assertEqual(len(stored(self.server, 'local.second')), 0)

        # After a restart the ids are still known, from the overview or, when
        # that is gone, from the articles themselves.
        for lose_overview in (False, True):
            self.c.close()
            self.server.stop()
            overview = self.server.path('news', '#news', 'local', 'general', 'overview.dat')
            self.assertTrue(os.path.exists(overview))
            if lose_overview:
                os.remove(overview)
            self.server.start()
            self.c = self.connect()
            self.assertTrue(self.post(head).startswith(b'441'), lose_overview)
            self.assertTrue(self.c.command(b'IHAVE <race@x>').startswith(b'435'))
            self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211 2 1 2 '))
            _, again = self.multiline(b'OVER 1-')
            self.assertEqual(again, over)

    def test_message_ids_that_are_not_ids(self):
        bad = [b'<a\tb c@y>', b'<a b@y>', b'<ab@y', b'ab@y', b'<a\x01b@y>', b'<noat>', b'<@y>', b'<a@>',
               b'<a<b@y>', b'<' + b'a' * 250 + b'@y>']
        for mid in bad:
            reply = self.post(b'Newsgroups: local.general\r\nMessage-ID: ' + mid + b'\r\n')
            self.assertTrue(reply.startswith(b'441'), (mid, reply))
            if b' ' not in mid and b'\t' not in mid:
                self.assertTrue(self.c.command(b'IHAVE ' + mid).startswith(b'435'), mid)
        self.assertTrue(self.c.command(b'IHAVE <a b@y>').startswith(b'435'))
        self.assertEqual(stored(self.server, GROUP), [])
        self.assertTrue(self.post(b'Newsgroups: local.general\r\nMessage-ID: <a.b-c$d@[1.2.3.4]>\r\n')
                        .startswith(b'240'))

    def test_numbers_that_do_not_fit_name_no_article(self):
        for _ in range(2):
            self.assertTrue(self.post(b'Newsgroups: local.general\r\n').startswith(b'240'))
        self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211 2 1 2 '))
        for arg in (b'4294967297', b'4294967296', b'-1', b'+1', b'1x', b'0x1', b'99999999999999999999999', b'3'):
            for command in (b'ARTICLE ', b'HEAD ', b'BODY ', b'STAT '):
                reply = self.c.command(command + arg)
                self.assertTrue(reply.startswith(b'423'), (command, arg, reply))
        self.assertTrue(self.c.command(b'STAT 2').startswith(b'223 2 '))
        self.assertTrue(self.c.command(b'STAT 0000000001').startswith(b'223 1 '))
        for arg in (b'4294967297-', b'1-4294967296', b'-1-2', b'1-x', b'a'):
            for command in (b'OVER ', b'XHDR Subject '):
                reply = self.c.command(command + arg)
                self.assertTrue(reply.startswith(b'423'), (command, arg, reply))
        first, over = self.multiline(b'OVER 2-4294967295')
        self.assertTrue(first.startswith(b'224'))
        self.assertEqual([line.split(b'\t')[0] for line in over], [b'2'])

    def test_overview_fields_and_lines(self):
        head = (b'Newsgroups: local.general\r\nSubject: first\r\n part\r\nFrom: One <one@example.org>\r\n'
                b'References: <r1@x>\r\nLines: 99\r\nMessage-ID: <ov@x>\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\n')
        body = b'one\r\n..two\r\n\r\nthree\r\n'
        self.assertTrue(self.post(head, body).startswith(b'240'))
        self.c.command(b'GROUP local.general')
        _, over = self.multiline(b'OVER 1')
        size = os.path.getsize(stored(self.server, GROUP)[0])
        self.assertEqual(over, [b'1\tfirst part\tOne <one@example.org>\tThu, 17 Dec 2026 09:00:00 +0000\t<ov@x>\t'
                                b'<r1@x>\t' + str(size).encode() + b'\t4\r\n'])
        first, _ = self.multiline(b'ARTICLE <ov@x>')
        self.assertTrue(first.startswith(b'220 1 <ov@x>'), first)

    def test_article_removed_behind_the_servers_back(self):
        for _ in range(2):
            self.assertTrue(self.post(b'Newsgroups: local.general\r\n').startswith(b'240'))
        self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211 2 1 2 '))
        first = stored(self.server, GROUP)[0]
        os.remove(first + '.ctl')
        os.remove(first)
        self.assertTrue(self.c.command(b'ARTICLE 1').startswith(b'423'))
        self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211 1 2 2 '))
        _, over = self.multiline(b'OVER 1-')
        self.assertEqual([line.split(b'\t')[0] for line in over], [b'2'])


if __name__ == '__main__':
    unittest.main()
