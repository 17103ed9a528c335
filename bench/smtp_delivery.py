#!/usr/bin/env python3
"""Local SMTP delivery rate of a real wdmailtray.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree, sends messages to the local test account over
several concurrent connections, and prints messages per second, megabytes per
second and the program's peak memory. Traffic stays on 127.0.0.1.

    WD_BINARY_DIR=build-release bench/smtp_delivery.py [--messages N] [--connections C] [--size BYTES]
"""

import argparse
import os
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402


def peak_memory_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--messages', type=int, default=2000)
    parser.add_argument('--connections', type=int, default=8)
    parser.add_argument('--size', type=int, default=4096)
    args = parser.parse_args()

    body = ('x' * 75 + '\r\n') * max(1, args.size // 77)
    message = ('From: bench@example.org\r\nTo: test@localhost\r\nSubject: bench\r\n\r\n' + body).encode()
    per_connection = [args.messages // args.connections] * args.connections
    per_connection[0] += args.messages - sum(per_connection)
    failures = []

    server = wdharness.WdServer()
    benchrounds.one_client_address(server)
    with server:
        port = server.ports['smtp']

        def sender(count):
            try:
                with smtplib.SMTP('127.0.0.1', port, timeout=60) as client:
                    for _ in range(count):
                        client.sendmail('bench@example.org', ['test@localhost'], message)
            except Exception as e:  # reported below; the bench goes on
                failures.append(repr(e))

        threads = [threading.Thread(target=sender, args=(n,)) for n in per_connection]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        peak = peak_memory_kib(server.proc.pid)

    sent = args.messages - len(failures)
    print('messages     %d over %d connections, %d bytes each' % (args.messages, args.connections, len(message)))
    print('elapsed      %.2f s' % elapsed)
    print('rate         %.0f messages/s' % (args.messages / elapsed))
    print('throughput   %.2f MB/s' % (args.messages * len(message) / elapsed / 1e6))
    print('peak memory  %d KiB' % peak)
    if failures:
        print('failures     %d connections, first: %s' % (len(failures), failures[0]))
    return 0 if sent == args.messages else 1


if __name__ == '__main__':
    sys.exit(main())
