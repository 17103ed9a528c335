"""A real browser on the administration pages, served by wdmailtray's
admin port through its CGI gateway: headless chromium, driven over the
DevTools protocol, logs in, creates an account with the form, updates a
Mail row (the file changes) and opens Stats."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from wdharness import ADMIN_PASSWORD, ADMIN_USER, STATS, WARDPANEL, WdServer

try:
    import websocket
except ImportError:
    # Debian's module, when the tests run under another Python.
    sys.path.append('/usr/lib/python3/dist-packages')
    try:
        import websocket
    except ImportError:
        websocket = None

CHROMIUM = shutil.which('chromium')


class Browser:
    """One headless chromium with a fresh profile and one page."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix='wdchromium-')
        self.proc = subprocess.Popen(
            [CHROMIUM, '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-extensions',
             '--user-data-dir=' + self.profile, '--remote-debugging-address=127.0.0.1',
             '--remote-debugging-port=0', '--remote-allow-origins=*', 'about:blank'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        portfile = os.path.join(self.profile, 'DevToolsActivePort')
        deadline = time.monotonic() + 60
        while not os.path.exists(portfile) or not open(portfile).read().strip():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError('chromium did not start')
            time.sleep(0.1)
        port = int(open(portfile).read().split()[0])
        with urllib.request.urlopen('http://127.0.0.1:%d/json/list' % port, timeout=30) as r:
            pages = [t for t in json.load(r) if t.get('type') == 'page']
        self.ws = websocket.create_connection(pages[0]['webSocketDebuggerUrl'], timeout=30,
                                              suppress_origin=True)
        self.next = 0

    def call(self, method, **params):
        self.next += 1
        self.ws.send(json.dumps({'id': self.next, 'method': method, 'params': params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get('id') == self.next:
                if 'error' in message:
                    raise AssertionError('%s: %s' % (method, message['error']))
                return message.get('result', {})

    def evaluate(self, expression):
        result = self.call('Runtime.evaluate', expression=expression, returnByValue=True)
        return result.get('result', {}).get('value')

    def wait_for_new_page(self, action, seconds=30):
        """Runs `action` (a script that navigates) and waits until the next page has loaded."""
        self.evaluate('window.__old = true')
        self.evaluate(action)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.evaluate('window.__old === undefined && document.readyState === "complete"'):
                return
            time.sleep(0.1)
        raise AssertionError('no new page after ' + action)

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.kill()
            self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)


@unittest.skipUnless(CHROMIUM, 'chromium is not installed')
@unittest.skipUnless(websocket, 'python3-websocket is not installed')
class BrowserCreatesAnAccount(unittest.TestCase):
    def setUp(self):
        if not (os.path.exists(WARDPANEL) and os.path.exists(STATS)):
            self.skipTest('wardpanel and stats are not built')
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def read(self, name):
        with open(self.server.path('data', name), encoding='latin-1', newline='') as f:
            return f.read()

    def test_create_account_through_the_form(self):
        b = self.browser
        url = 'http://%s:%s@127.0.0.1:%d/wardpanel/wardpanel.cgi' % (ADMIN_USER, ADMIN_PASSWORD,
                                                                     self.server.ports['admin'])
        b.call('Page.enable')
        b.wait_for_new_page('location.href = %s' % json.dumps(url))
        self.assertEqual(b.evaluate('document.title'), 'Harrowin Server - System Administration')
        self.assertEqual(b.evaluate('document.images[0].naturalWidth'), 32)

        b.wait_for_new_page('[...document.links].find(a => a.textContent == "Accounts").click()')
        self.assertIn('Accounts', b.evaluate('document.body.innerText'))
        b.wait_for_new_page('[...document.querySelectorAll("input[type=submit]")]'
                            '.find(i => i.value == "Create...").click()')
        self.assertIn('Create Account', b.evaluate('document.body.innerText'))
        fill = ''.join('document.getElementsByName(%s)[0].value = %s;' % (json.dumps(k), json.dumps(v))
                       for k, v in [('userid', 'browsed'), ('username', 'Made <b>by</b> Chromium'),
                                    ('password', 'pw-1'), ('again', 'pw-1')])
        b.evaluate(fill)
        b.wait_for_new_page('[...document.querySelectorAll("input[type=submit]")]'
                            '.find(i => i.value == "Create").click()')

        accounts = self.read('accounts')
        self.assertIn('browsed:{MD5}', accounts)
        self.assertIn(':Made <b>by</b> Chromium:', accounts)
        text = b.evaluate('document.body.innerText')
        self.assertIn('browsed (Made <b>by</b> Chromium)', text)

        # A Mail row: its own form posts the key and the new value (the
        # form's controls belong to it without being inside it: tables).
        b.wait_for_new_page('[...document.links].find(a => a.textContent == "Mail").click()')
        b.wait_for_new_page('(() => { const f = document.querySelector(\'input[name=name][value=SEARCHINTERVAL]\').form;'
                            ' f.elements.value.value = "7"; [...f.elements].find(e => e.type == "submit").click(); })()')
        self.assertIn('\r\nSEARCHINTERVAL 7\r\n', self.read('wdmail.txt'))
        self.assertEqual(b.evaluate('document.querySelector(\'input[name=name][value=SEARCHINTERVAL]\')'
                                    '.form.elements.value.value'), '7')

        # The frame's Stats link opens the statistics page beside it.
        b.wait_for_new_page('[...document.links].find(a => a.textContent == "Stats").click()')
        self.assertEqual(b.evaluate('document.title'), 'Harrowin Server - System Statistics')
        self.assertIn('Kbps Read ( min ', b.evaluate('document.body.innerText'))

    def test_modify_form_keeps_the_bits_it_does_not_show(self):
        # Rights 0x53 and sub-rights 0x41 carry chat (16) and 64, which have no box.
        with open(self.server.path('data', 'accounts'), 'a', encoding='latin-1') as f:
            f.write('mixed:{cleartext}old:0:1:0:root::0:0:53::Mixed:0:41:0:0\r\n')
        b = self.browser
        b.call('Page.enable')
        base = 'http://%s:%s@127.0.0.1:%d/wardpanel/wardpanel.cgi' % (ADMIN_USER, ADMIN_PASSWORD,
                                                                      self.server.ports['admin'])
        # (account, boxes to untick, rights and sub-rights after the save)
        cases = [('mixed', [], ('53', '41')),
                 ('mixed', ['services/IMAP', 'subservices/POP'], ('51', '40')),
                 ('root', [], ('ffffffff', 'ffffffff'))]
        for n, (name, untick, expected) in enumerate(cases):
            with self.subTest(name=name, untick=untick):
                before = self.account(name)
                b.wait_for_new_page('location.href = %s' % json.dumps(base + '?type=moduser&userid=' + name))
                script = ''.join('document.querySelector(%s).checked = false;'
                                 % json.dumps('input[name=%s][value=%s]' % tuple(box.split('/')))
                                 for box in untick)
                script += ''.join('document.getElementsByName(%s)[0].value = "renewed-%d";' % (json.dumps(k), n)
                                  for k in ('password', 'again'))
                b.evaluate(script)
                b.wait_for_new_page('[...document.querySelectorAll("input[type=submit]")]'
                                    '.find(i => i.value == "Update").click()')
                after = self.account(name)
                self.assertNotEqual(after[1], before[1])
                self.assertEqual((after[9], after[13]), expected)

    def account(self, name):
        return [l for l in self.read('accounts').splitlines() if l.startswith(name + ':')][0].split(':')

if __name__ == '__main__':
    unittest.main()
