#!/usr/bin/env python3
"""Static file serving rate of a real wdmailtray, measured with wrk.

Starts the program (a release build: WD_BINARY_DIR=build-release) in a
temporary installation tree with a 1 KiB and a 1 MiB file in its web root,
runs `wrk -t4 -c50 -d20s --latency` (keep-alive) against each and prints
requests per second and the 99th percentile latency, the median of three
runs; beside them the same for a small CGI program (a shell script that
answers 6 bytes with their length), which only ours runs. With
`--reference nginx` Debian's nginx serves the same files alike,
the two servers take turns within each round, every run is printed with the
load average it met, and the ratios are printed. With `--tls` both serve
HTTPS (the same throw-away P-256 certificate) instead. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/http_static.py [--duration 20] [--connections 50,500] [--reference nginx] [--tls]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402

FILES = [('small.bin', 1024), ('large.bin', 1024 * 1024)]
# Run by ours alone: the reference has no CGI of its own.
PROGRAM = ('cgi-bin/hello.sh', 6)
HELLO_SH = b'#!/bin/sh\nprintf "Content-Type: text/plain\\r\\nContent-Length: 6\\r\\n\\r\\nhello\\n"\n'


def make_files(directory):
    for name, size in FILES:
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(os.urandom(size))


def make_certificate(key, cert):
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-days', '2', '-subj', '/CN=localhost', '-keyout', key, '-out', cert],
                   check=True, capture_output=True)


def run_wrk(port, name, connections, args):
    scheme = 'https' if args.tls else 'http'
    out = subprocess.run(['wrk', '-t%d' % args.threads, '-c%d' % connections, '-d%ds' % args.duration,
                          '--latency', '%s://127.0.0.1:%d/%s' % (scheme, port, name)],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r'Requests/sec:\s+([\d.]+)', out).group(1))
    p99 = re.search(r'99%\s+([\d.]+)(\w+)', out)
    scale = {'us': 0.001, 'ms': 1.0, 's': 1000.0, 'm': 60000.0}
    p99ms = float(p99.group(1)) * scale.get(p99.group(2), 1.0)
    errors = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
    socketerrors = re.search(r'Socket errors: (.*)', out)
    return rate, p99ms, (int(errors.group(1)) if errors else 0), (socketerrors.group(1) if socketerrors else '')


class Wendrake:
    name = 'wendrake'

    def __init__(self, args):
        self.server = wdharness.WdServer()
        benchrounds.one_client_address(self.server)
        # Enough sessions for every wrk connection.
        self.server.config('wdweb.txt', 'MAXSERVERS', str(max(args.connections) + 16))
        make_files(self.server.path('inetpub'))
        os.makedirs(self.server.path('cgi-bin'), exist_ok=True)
        with open(self.server.path('cgi-bin', 'hello.sh'), 'wb') as f:
            f.write(HELLO_SH)
        os.chmod(self.server.path('cgi-bin', 'hello.sh'), 0o755)
        if args.tls:
            # The administration port speaks TLS from the first byte.
            make_certificate(self.server.path('data', 'server.key'), self.server.path('data', 'server.crt'))
            self.server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
        self.server.start()
        self.port = self.server.ports['admin' if args.tls else 'http']

    def close(self):
        self.server.close()


class Nginx:
    name = 'nginx'

    def __init__(self, args):
        nginx = benchrounds.reference_binary('nginx', 'nginx-light')
        self.tmp = tempfile.mkdtemp(prefix='wdbench-nginx-')
        root = os.path.join(self.tmp, 'www')
        os.makedirs(root)
        make_files(root)
        os.chmod(self.tmp, 0o755)
        self.port = wdharness.free_port()
        user = 'user root;\n' if os.geteuid() == 0 else ''
        listen = '127.0.0.1:%d' % self.port
        if args.tls:
            make_certificate(os.path.join(self.tmp, 'server.key'), os.path.join(self.tmp, 'server.crt'))
            listen += ' ssl; ssl_certificate %s/server.crt; ssl_certificate_key %s/server.key' % (self.tmp, self.tmp)
        conf = os.path.join(self.tmp, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write('''%sworker_processes auto;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections %d; }
http {
    access_log %s/access.log;
    client_body_temp_path %s/body;
    proxy_temp_path %s/proxy;
    fastcgi_temp_path %s/fastcgi;
    uwsgi_temp_path %s/uwsgi;
    scgi_temp_path %s/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    server { listen %s; root %s; }
}
''' % ((user, self.tmp, self.tmp, max(args.connections) + 64) + (self.tmp,) * 6 + (listen, root)))
        self.proc = subprocess.Popen([nginx, '-c', conf, '-p', self.tmp], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wdharness.wait_for(lambda: wdharness.port_accepts(self.port)):
            self.close()
            raise RuntimeError('nginx did not start')

    def close(self):
        benchrounds.stop_reference(self.proc, self.tmp, signal.SIGQUIT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--duration', type=int, default=20)
    parser.add_argument('--threads', type=int, default=4)
    parser.add_argument('--connections', default='50', help='comma-separated, e.g. 50,500')
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--files', default=','.join(name for name, _ in FILES + [PROGRAM]))
    parser.add_argument('--reference', choices=['nginx'])
    parser.add_argument('--tls', action='store_true', help='HTTPS instead of HTTP')
    args = parser.parse_args()
    if not shutil.which('wrk'):
        raise SystemExit('http_static.py measures with wrk: install the Debian package wrk')
    args.connections = [int(c) for c in args.connections.split(',')]
    files = [(name, size) for name, size in FILES + [PROGRAM] if name in args.files.split(',')]

    servers = []
    try:
        servers.append(Wendrake(args))
        if args.reference == 'nginx':
            servers.append(Nginx(args))
        rounds = benchrounds.Rounds()
        latency = benchrounds.Rounds()
        for _ in range(args.runs):
            for name, size in files:
                for c in args.connections:
                    label = '%s (%d bytes), c=%d' % (name, size, c)
                    for s in servers:  # the servers take turns
                        if name == PROGRAM[0] and s.name != 'wendrake':
                            continue
                        rate, p99, errors, socketerrors = run_wrk(s.port, name, c, args)
                        rounds.run(s.name, label, lambda: rate)
                        latency.run(s.name, label + ' p99', lambda: p99)
                        if errors or socketerrors:
                            print('%s %s: %d non-2xx, socket errors %s' % (s.name, label, errors, socketerrors or '-'))
    finally:
        for s in servers:
            s.close()
    print('wrk -t%d -d%ds keep-alive%s, median of %d runs, servers alternating in each round'
          % (args.threads, args.duration, ' HTTPS' if args.tls else '', args.runs))
    rounds.report('req/s')
    print('99th percentile latency (ms; ratio above 1 means ours is slower)')
    latency.report('ms')


if __name__ == '__main__':
    main()
