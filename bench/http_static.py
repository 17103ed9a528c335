#!/usr/bin/env python3
"""Static file serving rate of a real wdmailtray, measured with wrk.

Starts the program (a release build: WD_BINARY_DIR=build-release) in a
temporary installation tree with a 1 KiB and a 1 MiB file in its web root,
runs `wrk -t4 -c50 -d20s --latency` (keep-alive) against each and prints
requests per second and the 99th percentile latency. With `--reference nginx`
Debian's nginx serves the same files alike and the ratios are printed.
Traffic stays on 127.0.0.1.

    WD_BINARY_DIR=build-release bench/http_static.py [--duration 20] [--reference nginx]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402

FILES = [('small.bin', 1024), ('large.bin', 1024 * 1024)]


def make_files(directory):
    for name, size in FILES:
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(os.urandom(size))


def run_wrk(port, name, args):
    out = subprocess.run(['wrk', '-t%d' % args.threads, '-c%d' % args.connections, '-d%ds' % args.duration,
                          '--latency', 'http://127.0.0.1:%d/%s' % (port, name)],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r'Requests/sec:\s+([\d.]+)', out).group(1))
    p99 = re.search(r'99%\s+([\d.]+\w+)', out).group(1)
    errors = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
    return rate, p99, int(errors.group(1)) if errors else 0


def bench_wendrake(args):
    results = {}
    server = wdharness.WdServer()
    # Enough sessions for every wrk connection.
    server.config('wdweb.txt', 'MAXSERVERS', str(args.connections + 16))
    make_files(server.path('inetpub'))
    with server:
        for name, _ in FILES:
            results[name] = run_wrk(server.ports['http'], name, args)
    return results


def bench_nginx(args):
    nginx = shutil.which('nginx') or '/usr/sbin/nginx'
    tmp = tempfile.mkdtemp(prefix='wdbench-nginx-')
    try:
        root = os.path.join(tmp, 'www')
        os.makedirs(root)
        make_files(root)
        os.chmod(tmp, 0o755)
        port = wdharness.free_port()
        user = 'user root;\n' if os.geteuid() == 0 else ''
        conf = os.path.join(tmp, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write('''%sworker_processes auto;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 1024; }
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
    server { listen 127.0.0.1:%d; root %s; }
}
''' % ((user,) + (tmp,) * 8 + (port, root)))
        proc = subprocess.Popen([nginx, '-c', conf, '-p', tmp], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            if not wdharness.wait_for(lambda: wdharness.port_accepts(port)):
                raise RuntimeError('nginx did not start')
            return {name: run_wrk(port, name, args) for name, _ in FILES}
        finally:
            proc.send_signal(signal.SIGQUIT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--duration', type=int, default=20)
    parser.add_argument('--threads', type=int, default=4)
    parser.add_argument('--connections', type=int, default=50)
    parser.add_argument('--reference', choices=['nginx'])
    args = parser.parse_args()

    ours = bench_wendrake(args)
    for name, size in FILES:
        rate, p99, errors = ours[name]
        print('wendrake %-9s %8d bytes: %10.0f req/s  p99 %s%s'
              % (name, size, rate, p99, '  (%d non-2xx)' % errors if errors else ''))
    if args.reference == 'nginx':
        time.sleep(1)
        theirs = bench_nginx(args)
        for name, size in FILES:
            rate, p99, _ = theirs[name]
            print('nginx    %-9s %8d bytes: %10.0f req/s  p99 %s   ratio %.2f'
                  % (name, size, rate, p99, ours[name][0] / rate if rate else 0))


if __name__ == '__main__':
    main()
