"""A real upstream news server for tests: Debian's inn2, run by the test as
user `news` from a copied configuration in a scratch folder, on a loopback
address and port of the test's choosing.

    inn = InnUpstream('127.0.0.2', 1119)
    inn.start()
    inn.newgroup('up.test')
    inn.post(b'From: ...')
    inn.stop()
"""

import io
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

from wdharness import port_accepts, wait_for

INN_BIN = '/usr/lib/news/bin'
INN_ETC = '/etc/news'


def set_inn_option(text, key, value):
    """One `key: value` line in inn.conf text, whatever lines held it before."""
    text = re.sub(r'^#?\s*%s:.*\n' % re.escape(key), '', text, flags=re.M)
    return text + '%s: %s\n' % (key, value)


class InnUpstream:
    def __init__(self, address, port):
        if not os.path.exists(os.path.join(INN_BIN, 'innd')):
            raise unittest.SkipTest('inn2 is not installed')
        if os.geteuid() != 0:
            raise unittest.SkipTest('innd is started as user news: the test needs root')
        try:
            self.news = pwd.getpwnam('news')
        except KeyError:
            raise unittest.SkipTest('no user news')
        self.address = address
        self.port = port
        self.root = tempfile.mkdtemp(prefix='wdinn-')
        self.proc = None
        self.conf = os.path.join(self.root, 'etc', 'inn.conf')
        self.env = dict(os.environ, INNCONF=self.conf)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def setup(self):
        shutil.copytree(INN_ETC, self.path('etc'))
        dirs = {'pathdb': 'db', 'pathspool': 'spool', 'patharticles': 'spool/articles',
                'pathoverview': 'spool/overview', 'pathincoming': 'spool/incoming',
                'pathtmp': 'spool/incoming/tmp', 'pathoutgoing': 'spool/outgoing',
                'patharchive': 'spool/archive', 'pathrun': 'run', 'pathlog': 'log', 'pathhttp': 'http'}
        with open(self.conf) as f:
            text = f.read()
        for key, sub in dirs.items():
            os.makedirs(self.path(sub), exist_ok=True)
            text = set_inn_option(text, key, self.path(sub))
        options = {'pathetc': self.path('etc'), 'port': self.port, 'nnrpdpostport': self.port,
                   'bindaddress': self.address, 'pathhost': 'upstream.test', 'domain': 'upstream.test',
                   # A busy test machine must not make the readers' server refuse us.
                   'nnrpdloadlimit': 0}
        for key, value in options.items():
            text = set_inn_option(text, key, value)
        with open(self.conf, 'w') as f:
            f.write(text)
        with open(self.path('db', 'active'), 'w') as f:
            f.write('control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\n'
                    'junk 0000000000 0000000001 n\n')
        for name in ('active.times', 'newsgroups', 'history'):
            open(self.path('db', name), 'w').close()
        for top, subdirs, files in os.walk(self.root):
            for name in subdirs + files:
                os.chown(os.path.join(top, name), self.news.pw_uid, self.news.pw_gid)
        os.chown(self.root, self.news.pw_uid, self.news.pw_gid)
        self.run_as_news('makedbz', '-i', '-o')

    def run_as_news(self, program, *args):
        return subprocess.run(['runuser', '-u', 'news', '--', os.path.join(INN_BIN, program)] + list(args),
                              env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              check=True)

    def start(self):
        self.setup()
        self.output = open(self.path('innd.out'), 'wb')
        self.proc = subprocess.Popen(['runuser', '-u', 'news', '--', os.path.join(INN_BIN, 'innd'), '-f'],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT)
        if not wait_for(lambda: port_accepts(self.port, address=self.address), 30):
            self.stop()
            raise AssertionError('innd did not start')
        return self

    def newgroup(self, name):
        self.run_as_news('ctlinnd', '-s', 'newgroup', name, 'y')

    def reader(self):
        return nntplib.NNTP(self.address, self.port, readermode=True, timeout=30)

    def post(self, article):
        with self.reader() as n:
            return n.post(io.BytesIO(article))

    def articles(self, group):
        """(number, lines) of every article of the group."""
        with self.reader() as n:
            _, count, first, last, _ = n.group(group)
            if count == 0:
                return []
            return [(number, n.article(number)[1].lines) for number in range(first, last + 1)]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.run_as_news('ctlinnd', '-s', 'shutdown', 'test')
                self.proc.wait(timeout=20)
            except (subprocess.SubprocessError, OSError):
                self.proc.kill()
                self.proc.wait()
        if getattr(self, 'output', None):
            self.output.close()
        shutil.rmtree(self.root, ignore_errors=True)
