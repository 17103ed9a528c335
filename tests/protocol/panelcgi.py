"""Runs the built administration program as the web server's CGI gateway
does: in its page directory, with the CGI variables in the environment, the
query string as its first argument and the body on standard input.

    tree = PanelTree()
    page = tree.run('type=listuser')
    page.status, page.headers, page.body
"""

import base64
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from wdharness import (ADMIN_PASSWORD, ADMIN_USER, SOURCE_DIR, WARDPANEL, install_wardpanel,
                       isolation_prefix, set_config_line)


class CgiResult:
    def __init__(self, returncode, output):
        self.returncode = returncode
        self.raw = output
        head, _, self.body = output.partition(b'\r\n\r\n')
        self.headers = {}
        self.status = 200
        for line in head.decode('latin-1').split('\r\n'):
            name, _, value = line.partition(':')
            self.headers[name.strip().lower()] = value.strip()
        if 'status' in self.headers:
            self.status = int(self.headers['status'].split()[0])
        self.text = self.body.decode('latin-1')


def basic(user, password):
    return 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()


def run_cgi(program, query=None, body=b'', method=None, authorization=' ', env=None,
            sanitizer_dir=None, extra_env=None, isolation_dir=None, timeout=60):
    """One run of `program` by the CGI contract; answers a CgiResult."""
    e = dict(os.environ if env is None else env)
    method = method or ('POST' if body else 'GET')
    e.update({
        'GATEWAY_INTERFACE': 'CGI/1.1',
        'CONTENT_LENGTH': str(len(body)),
        'CONTENT_TYPE': 'application/x-www-form-urlencoded' if body else '',
        'HTTP_AUTHORIZATION': authorization,
        'QUERY_STRING': query or '',
        'REQUEST_METHOD': method,
        'SCRIPT_NAME': '/wardpanel/wardpanel.cgi',
        'SERVER_PROTOCOL': 'http',
        'SERVER_PORT': '8081',
        'SERVER_SOFTWARE': 'Harrowin-WEB',
    })
    if sanitizer_dir:
        # Reports go to files: the program's standard error is not the page.
        for name in ('ASAN_OPTIONS', 'UBSAN_OPTIONS'):
            e[name] = (e.get(name, '') + ':log_path=' + os.path.join(sanitizer_dir, 'report')).lstrip(':')
    if extra_env:
        e.update(extra_env)
    # No name look-up of the configuration load reaches this machine's name server.
    command = (isolation_prefix(isolation_dir) if isolation_dir else []) + [program, query or '']
    done = subprocess.run(command, input=body, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          cwd=os.path.dirname(program), env=e, timeout=timeout)
    return CgiResult(done.returncode, done.stdout)


class PanelTree:
    """A copy of serverroot/ with the built administration program in it."""

    def __init__(self):
        if not os.path.exists(WARDPANEL):
            raise unittest.SkipTest('wardpanel is not built in %r' % os.path.dirname(WARDPANEL))
        self.tmp = tempfile.mkdtemp(prefix='wdpanel-')
        self.root = os.path.join(self.tmp, 'root')
        shutil.copytree(os.path.join(SOURCE_DIR, 'serverroot'), self.root)
        install_wardpanel(self.root)
        self.program = os.path.join(self.root, 'inetpub', 'wardpanel', 'wardpanel.cgi')
        self.sanitizer = os.path.join(self.tmp, 'sanitizer')
        os.mkdir(self.sanitizer)
        # A domain of its own, so no page depends on this machine's name.
        self.config('wdmail.txt', 'DEFAULT', 'example.test')
        self._token = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def config(self, filename, key, value=''):
        set_config_line(self.path('data', filename), key, value)

    def read(self, *parts):
        with open(self.path(*parts), encoding='latin-1', newline='') as f:
            return f.read()

    def write(self, relative, text, mode=None):
        with open(self.path(*relative.split('/')), 'w', encoding='latin-1', newline='') as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.path(*relative.split('/')), mode)

    def run(self, query=None, body=b'', method=None, user=ADMIN_USER, password=ADMIN_PASSWORD, **kw):
        if isinstance(body, str):
            body = body.encode('latin-1')
        authorization = basic(user, password) if user is not None else ' '
        result = run_cgi(self.program, query, body, method, authorization, sanitizer_dir=self.sanitizer,
                         isolation_dir=self.tmp, **kw)
        reports = glob.glob(os.path.join(self.sanitizer, 'report*'))
        if reports:
            with open(reports[0], errors='replace') as f:
                raise AssertionError('sanitizer report:\n' + f.read())
        return result

    def token(self):
        """The token the pages' forms carry (valid while root's password stays)."""
        if self._token is None:
            page = self.run('type=listuser')
            self._token = re.search(r'name="token" value="([0-9a-f]+)"', page.text).group(1)
        return self._token

    def post(self, fields, query=None, token=True):
        """A form submission: fields as a list of pairs, encoded like a browser's."""
        from urllib.parse import urlencode
        if token:
            fields = list(fields) + [('token', self.token())]
        return self.run(query, urlencode(fields).encode('latin-1'), method='POST')

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
