"""The DNS and web tests of the administration pages: against dnsmasq on a
loopback address of this test's own, against a name server that never
answers (the page still ends, naming what it could not test), and against a
scripted web-analysis page whose markup must stay in a sandbox."""

import html.parser
import http.server
import os
import socket
import subprocess
import threading
import time
import unittest

from panelcgi import PanelTree
from wdharness import port_accepts, wait_for

DNSMASQ = '/usr/sbin/dnsmasq'


def own_address(last):
    """A loopback address of this process's own, so parallel runs do not meet."""
    return '127.57.%d.%d' % (1 + os.getpid() % 250, last)


class Tags(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__()
        self.tags = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)


class DnsTest(unittest.TestCase):
    def setUp(self):
        self.tree = PanelTree()
        self.addCleanup(self.tree.cleanup)
        self.address = own_address(11)
        self.tree.config('wdmail.txt', 'DNS', self.address)
        self.tree.config('wdmail.txt', 'DOMAIN', 'mx.test, bare.test, localhost, 127.0.0.1')

    def test_mail_exchangers_from_a_name_server(self):
        if not os.access(DNSMASQ, os.X_OK):
            self.skipTest('dnsmasq is not installed')
        dns = subprocess.Popen([DNSMASQ, '--no-daemon', '--conf-file=/dev/null', '--no-resolv', '--no-hosts',
                                '--pid-file=', '--user=root', '--bind-interfaces', '--listen-address=' + self.address,
                                '--port=53', '--local=/test/', '--mx-host=mx.test,mail.mx.test,10',
                                '--host-record=mx.test,192.0.2.5', '--ptr-record=5.2.0.192.in-addr.arpa,www.mx.test',
                                '--host-record=mail.mx.test,192.0.2.6'],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dns.terminate(), dns.wait(10)))
        if not wait_for(lambda: dns.poll() is not None or port_accepts(53, address=self.address), 5) \
                or dns.poll() is not None:
            self.skipTest('dnsmasq cannot listen on port 53 here')
        page = self.tree.run('type=testdomains').text
        rows = {r.split('<br>')[0]: r for r in page.split('<tr><td><font size="-1">')[1:]}
        # The default domain and the hosted ones; localhost and 127.0.0.1 are not tested.
        self.assertEqual(sorted(rows), ['bare.test', 'example.test', 'mx.test'])
        # A, MX and its address, PTR names (the first the main one) from the configured server.
        self.assertIn('mx.test<br>[192.0.2.5]', rows['mx.test'])
        self.assertIn('mail.mx.test<br>[192.0.2.6]', rows['mx.test'])
        reverse = rows['mx.test'].split('<td>')[-1]
        self.assertIn('mx.test', reverse)
        self.assertIn('www.mx.test', reverse)
        self.assertIn("*** NO 'MX' RECORD ***", rows['bare.test'])
        self.assertIn("*** NO 'A' RECORD ***", rows['bare.test'])
        self.assertIn('***NO REVERSE-IP***', rows['bare.test'])
        self.assertIn('Note #3:', page)

    def test_a_silent_name_server_cannot_hold_the_page(self):
        silent = socket.socket()
        silent.bind((self.address, 53))
        silent.listen(8)
        self.addCleanup(silent.close)
        self.tree.config('wdweb.txt', 'SCRIPTTIMEOUT', '9')
        # Twelve domains whose questions would each wait their 5 s time-out.
        self.tree.config('wdmail.txt', 'DOMAIN', ', '.join('d%d.test' % n for n in range(11)) + ', zz.test')
        started = time.monotonic()
        page = self.tree.run('type=testdomains', timeout=60).text
        # The page ends at its 6 s deadline (a loaded machine adds the
        # program's start), not after a minute of time-outs.
        self.assertLess(time.monotonic() - started, 20)
        self.assertRegex(page, r'Not tested \(out of time\):</b>[^<]*zz\.test')
        self.assertIn('Note #1:', page)


class WebTest(unittest.TestCase):
    def test_the_answer_stays_in_a_sandbox(self):
        tree = PanelTree()
        self.addCleanup(tree.cleanup)
        asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                asked.append(self.path)
                body = (b'<html><body><script>alert(1)</script><img src=x onerror="alert(2)">'
                        b'<form action="/x"><input name=a></form>analysed</body></html>')
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        service = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=service.serve_forever, daemon=True).start()
        self.addCleanup(service.server_close)
        self.addCleanup(service.shutdown)
        tree.config('wdmail.txt', 'SYMBOL /=WEBTESTURL', 'http://127.0.0.1:%d' % service.server_address[1])
        tree.config('wdmail.txt', 'DOMAIN', 'site.test, 192.0.2.1')
        page = tree.run('type=testweb').text
        self.assertEqual(sorted(asked), ['/whats/?host=example.test', '/whats/?host=site.test'])
        self.assertEqual(page.count('<iframe sandbox'), 2)
        self.assertIn('analysed', page)
        tags = Tags(page).tags
        self.assertNotIn('script', tags)
        self.assertEqual(tags.count('img'), 1)  # the logo only
        self.assertEqual(tags.count('iframe'), 2)


if __name__ == '__main__':
    unittest.main()
