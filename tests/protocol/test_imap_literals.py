"""IMAP4 literals through the real program: every refusal of a command that
announced a literal consumes the bytes sent without waiting for a "+", so
none of them runs as a command; literals where only atoms, flags, message
sets or header names belong are BAD; words that begin like a literal but
are none are BAD."""

import unittest

from imaptalk import ImapTalk
from wdharness import WdServer, TEST_USER, TEST_PASSWORD

# The bytes an attacker hides in literal data: each row's own folder name,
# so a command that ran shows in the listing afterwards.
def payload(row):
    return 'z CREATE injected%d\r\n' % row


def literal(row, size=None):
    data = payload(row)
    if size is not None:
        data = (data * (size // len(data) + 1))[:size]
    return '{%d+}\r\n%s' % (len(data), data)


# (state, text before the literal, literal size or None, what follows, reply).
# States: 0 before a login, 1 logged in, 2 with INBOX selected. The command
# line ends in a non-synchronizing literal that carries a command.
ROWS = [
    (0, 'a FROB ', None, '\r\n', 'a BAD invalid command'),
    (0, 'a APPEND INBOX ', None, '\r\n', 'a BAD invalid command'),
    (0, 'a LOGIN ', 4000, '\r\n', 'a BAD literal too long'),
    (0, 'a LOGIN {5+}\r\nte\0st ', None, '\r\n', 'a BAD literal holds NUL'),
    (0, 'a LOGIN {4+}\r\ntest {x} ', None, '\r\n', 'a BAD invalid literal'),
    (0, 'a LOGOUT ', None, '\r\n', 'a BAD literal not allowed here'),
    (0, 'a STARTTLS ', None, '\r\n', 'a BAD literal not allowed here'),
    (1, 'a SELECT {99999999999999999999} ', None, '\r\n', 'a BAD invalid literal'),
    (1, 'a SELECT {-5+} ', None, '\r\n', 'a BAD invalid literal'),
    (1, 'a SELECT {} ', None, '\r\n', 'a BAD invalid literal'),
    (1, 'a STATUS INBOX (', None, ')\r\n', 'a BAD literal not allowed here'),
    (1, 'a SETQUOTA "" (', None, ')\r\n', 'a BAD literal not allowed here'),
    (1, 'a LIST "" INBOX ', None, '\r\n', 'a BAD literal not allowed here'),
    (1, 'a CREATE {3+}\r\nnew ', None, '\r\n', 'a BAD literal not allowed here'),
    (1, 'a RENAME a b ', None, '\r\n', 'a BAD literal not allowed here'),
    (1, 'a GETQUOTA "" ', None, '\r\n', 'a BAD literal not allowed here'),
    (1, 'a SELECT ', 2000, '\r\n', 'a BAD literal too long'),
    # APPEND: every refusal of its own, and a flag list sent as a literal.
    (1, 'a APPEND INBOX (', None, ') {5+}\r\nhello\r\n', 'a BAD literal not allowed here'),
    (1, 'a APPEND INBOX (\\Seen ', None, ') {5+}\r\nhello\r\n', 'a BAD literal not allowed here'),
    (1, 'a APPEND INBOX {5+}\r\nhello ', None, '\r\n', 'a BAD APPEND takes one message'),
    (1, 'a APPEND nosuch ', None, '\r\n', 'a NO [TRYCREATE] APPEND failed'),
    (1, 'a APPEND #news/x ', None, '\r\n', 'a NO APPEND read-only directory'),
    (1, 'a APPEND "" ', None, '\r\n', 'a NO APPEND invalid mailbox name'),
    (1, 'a APPEND #bogus ', None, '\r\n', 'a NO APPEND invalid mailbox name'),
    (1, 'a APPEND "%s" ' % ('m' * 1100), None, '\r\n', 'a BAD argument too long'),
    (1, 'a APPEND INBOX ', 300000, '\r\n', 'a NO [TOOBIG] APPEND failed - message too large'),
    (2, 'a STORE 1 +FLAGS (', None, ')\r\n', 'a BAD literal not allowed here'),
    (2, 'a STORE 1 +FLAGS ', None, '\r\n', 'a BAD literal not allowed here'),
    (2, 'a FETCH 1 (BODY.PEEK[HEADER.FIELDS (', None, ')])\r\n', 'a BAD literal not allowed here'),
    (2, 'a FETCH ', None, ' FLAGS\r\n', 'a BAD literal not allowed here'),
    (2, 'a UID FETCH 1 ', None, '\r\n', 'a BAD literal not allowed here'),
    (2, 'a COPY ', None, ' INBOX\r\n', 'a BAD literal not allowed here'),
    (2, 'a SORT (', None, ') US-ASCII ALL\r\n', 'a BAD literal not allowed here'),
    (2, 'a UID EXPUNGE ', None, '\r\n', 'a BAD literal not allowed here'),
    (2, 'a SEARCH UNDELETED {3} ', None, '\r\n', 'a BAD invalid literal'),
]


class ImapLiterals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdmail.txt', 'SIZELIMIT', '200000')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def session(self, state):
        t = ImapTalk(self.server.ports['imap'])
        self.addCleanup(t.close)
        if state >= 1:
            self.assertTrue(t.command('L', 'LOGIN %s "%s"' % (TEST_USER, TEST_PASSWORD))[-1].startswith(b'L OK'))
        if state >= 2:
            t.send('m APPEND INBOX {%d+}\r\n%s\r\n' % (len(b'Subject: s\r\n\r\nb\r\n'), 'Subject: s\r\n\r\nb\r\n'))
            self.assertTrue(t.line().startswith(b'm OK'))
            self.assertEqual(t.command('s', 'SELECT INBOX')[-1][:4], b's OK')
        return t

    def test_refusals_consume_the_literal(self):
        for row, (state, before, size, after, reply) in enumerate(ROWS):
            with self.subTest(row=row, command=before[:40]):
                t = self.session(state)
                t.send(before + literal(row, size) + after)
                lines = t.until('a')
                self.assertEqual(lines[-1].decode('latin-1'), reply, lines)
                lines = t.command('n', 'NOOP')
                self.assertEqual(lines[-1], b'n OK NOOP completed', lines)
                self.assertFalse([l for l in lines if l.startswith(b'z ')], lines)
        t = self.session(1)
        listing = b'\n'.join(t.command('l', 'LIST "" *'))
        self.assertNotIn(b'injected', listing)

    def test_strings_may_still_be_literals(self):
        t = self.session(2)
        t.send('a SEARCH SUBJECT {1+}\r\ns\r\n')
        lines = t.until('a')
        self.assertTrue(lines[-2].startswith(b'* SEARCH 1'), lines)
        self.assertEqual(lines[-1], b'a OK SEARCH completed')
        t.send('b SEARCH (SUBJECT {1+}\r\ns)\r\n')
        self.assertEqual(t.until('b')[-1], b'b OK SEARCH completed')
        t.send('c COPY 1 {5+}\r\nINBOX\r\n')
        self.assertEqual(t.until('c')[-1][:4], b'c OK')
        t.send('d CREATE {7+}\r\nlitfold\r\n')
        self.assertEqual(t.until('d'), [b'd OK CREATE completed'])
        t.send('e RENAME {7+}\r\nlitfold {7+}\r\nlitnews\r\n')
        self.assertEqual(t.until('e'), [b'e OK RENAME completed'])
        t.send('f LIST {0+}\r\n {7+}\r\nlitnews\r\n')
        self.assertEqual(t.until('f')[-2:], [b'* LIST () "/" "litnews"', b'f OK LIST completed'])
        t.send('g APPEND litnews (\\Seen) {12+}\r\nSubject: a\r\n\r\n')
        self.assertRegex(t.until('g')[-1], rb'^g OK \[APPENDUID \d+ \d+\] APPEND completed$')
        # A quoted string may hold braces.
        self.assertEqual(t.command('h', 'CREATE "{5+}"')[-1], b'h OK CREATE completed')


if __name__ == '__main__':
    unittest.main()
