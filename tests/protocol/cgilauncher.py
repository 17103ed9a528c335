"""A small loopback web server that speaks the CGI contract of the web
server's gateway for one program directory, for tests that need a browser
before the real gateway serves the administration pages.

    launcher = CgiLauncher(tree)      # a panelcgi.PanelTree
    url = launcher.url('/wardpanel/wardpanel.cgi')
    launcher.close()
"""

import http.server
import os
import threading

from panelcgi import run_cgi


class CgiLauncher:
    def __init__(self, tree):
        self.tree = tree
        self.directory = os.path.dirname(tree.program)
        launcher = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                launcher.serve(self, b'')

            def do_POST(self):
                length = int(self.headers.get('Content-Length') or 0)
                launcher.serve(self, self.rfile.read(length))

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, credentials=''):
        return 'http://%s127.0.0.1:%d%s' % (credentials + '@' if credentials else '', self.port, path)

    def serve(self, handler, body):
        path, _, query = handler.path.partition('?')
        name = path[len('/wardpanel/'):] if path.startswith('/wardpanel/') else ''
        if not name or '/' in name or name.startswith('.'):
            handler.send_error(404)
            return
        if name.endswith('.cgi'):
            result = run_cgi(os.path.join(self.directory, name), query, body, handler.command,
                             handler.headers.get('Authorization') or ' ',
                             sanitizer_dir=self.tree.sanitizer, isolation_dir=self.tree.tmp,
                             extra_env={'SERVER_PORT': str(self.port)})
            handler.send_response(result.status)
            head = result.raw.partition(b'\r\n\r\n')[0].decode('latin-1')
            for line in head.split('\r\n'):
                key, _, value = line.partition(':')
                if key and key.lower() != 'status':
                    handler.send_header(key.strip(), value.strip())
            handler.send_header('Content-Length', str(len(result.body)))
            handler.end_headers()
            handler.wfile.write(result.body)
            return
        try:
            with open(os.path.join(self.directory, name), 'rb') as f:
                data = f.read()
        except OSError:
            handler.send_error(404)
            return
        handler.send_response(200)
        handler.send_header('Content-Type', 'image/gif' if name.endswith('.gif') else 'text/html')
        handler.send_header('Content-Length', str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
