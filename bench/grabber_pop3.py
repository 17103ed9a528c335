#!/usr/bin/env python3
"""Mail grabber rate: a Dovecot POP3 mailbox emptied into a local one.

Starts Dovecot on a free loopback port with N messages for one user, then a
real wdmailtray (a release build is best: WD_BINARY_DIR=build-release) whose
grabber list names that mailbox. The grabber's first pass begins 30 seconds
after start-up; the figure is measured from its "There are N messages" line
to the last local delivery: messages per second and megabytes per second
(fetch over STLS, post to the local SMTP listener, remote deletion).

    WD_BINARY_DIR=build-release bench/grabber_pop3.py [--messages N] [--size BYTES]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
from dovecotpeer import Dovecot  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--messages', type=int, default=300)
    parser.add_argument('--size', type=int, default=4096)
    args = parser.parse_args()

    body = ('x' * 75 + '\r\n') * max(1, args.size // 77)
    folder = tempfile.mkdtemp(prefix='wdbenchdovecot')
    dovecot = Dovecot(folder, [('bench', 'Bench-pw', '')])
    dovecot.start()
    try:
        for i in range(args.messages):
            dovecot.append('bench', 'Bench-pw', ('From: a@example.org\r\nTo: test@localhost\r\nSubject: %d\r\n\r\n'
                                                 % i + body).encode())
        server = wdharness.WdServer(env={'SSL_CERT_FILE': os.path.join(folder, 'ca.pem')})
        server.config('wdmail.txt', 'VERBOSE', '1')
        with open(server.path('data', 'replicate.txt'), 'w') as f:
            f.write('127.0.0.1:%d bench Bench-pw test@localhost\n' % dovecot.pop3)
        with server:
            inbox = server.path('mail', 'test', 'inbox')

            def delivered():
                return len([p for p in glob.glob(os.path.join(inbox, '*')) if os.path.basename(p).isdigit()])

            def started():
                for p in glob.glob(server.path('logs', '*')):
                    with open(p, errors='replace') as f:
                        if 'GRABBER: There are' in f.read():
                            return True
                return False

            if not wdharness.wait_for(started, 90):
                print('the grabber did not start a pass')
                return 1
            begin = time.monotonic()
            if not wdharness.wait_for(lambda: delivered() >= args.messages, 600):
                print('only %d of %d messages arrived' % (delivered(), args.messages))
                return 1
            seconds = time.monotonic() - begin
        print('messages: %d of %d bytes' % (args.messages, len(body)))
        print('seconds: %.2f' % seconds)
        print('messages per second: %.1f' % (args.messages / seconds))
        print('megabytes per second: %.2f' % (args.messages * len(body) / seconds / 1e6))
    finally:
        dovecot.stop()
        subprocess.run(['rm', '-rf', folder])
    return 0


if __name__ == '__main__':
    sys.exit(main())
