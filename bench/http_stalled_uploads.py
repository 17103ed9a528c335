#!/usr/bin/env python3
"""Stalled uploads against their own address's logins: a real wdmailtray on
the bundled tree.

From one address, P authenticated PUTs that stall after 1 KB of a 10 MB
body (behind a NAT every user shares that address); then, from the same
address, the password page with the right credentials R times in a row:
each time until its whole 200 answer (or "none" after 12 s).

    WD_BINARY_DIR=build-release bench/http_stalled_uploads.py [--uploads 60] [--rounds 3]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

from http_held import held_server, timed_get  # noqa: E402
from test_web_hostile import connect_from  # noqa: E402

SOURCE = '127.0.9.1'


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--uploads', type=int, default=60)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()
    server, port, auth = held_server()
    held = []
    try:
        for i in range(args.uploads):
            s = connect_from(SOURCE, port)
            s.sendall(b'PUT /upload/f%d.bin HTTP/1.1\r\nHost: x\r\n%sContent-Length: 10000000\r\n\r\n' % (i, auth)
                      + b'x' * 1024)
            held.append(s)
        time.sleep(1)
        times = [timed_get(port, '/private/p.html', SOURCE, auth, timeout=12) for _ in range(args.rounds)]
    finally:
        for s in held:
            s.close()
        server.close()
    print('%d stalled authenticated PUTs from %s: the same address\'s password page %s'
          % (args.uploads, SOURCE, ', '.join('none' if t is None else '%.1f ms' % t for t in times)))


if __name__ == '__main__':
    main()
