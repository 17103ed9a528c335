#!/usr/bin/env python3
"""NNTP posting and reading rate of a real wdmailtray.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree, posts articles to the local group over several
concurrent connections, then reads every one back with ARTICLE, and prints
articles per second for both and the program's peak memory. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/nntp_post.py [--articles N] [--connections C] [--size BYTES]
"""

import argparse
import io
import os
import sys
import threading
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib  # noqa: E402

import wdharness  # noqa: E402

GROUP = 'local.general'


def peak_memory_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def in_parallel(counts, work, failures):
    def run(count):
        try:
            work(count)
        except Exception as e:  # reported below; the bench goes on
            failures.append(repr(e))
    threads = [threading.Thread(target=run, args=(n,)) for n in counts]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--articles', type=int, default=1000)
    parser.add_argument('--connections', type=int, default=8)
    parser.add_argument('--size', type=int, default=4096)
    args = parser.parse_args()

    body = ('x' * 75 + '\r\n') * max(1, args.size // 77)
    article = ('From: bench@example.org\r\nNewsgroups: %s\r\nSubject: bench\r\n\r\n' % GROUP + body).encode()
    counts = [args.articles // args.connections] * args.connections
    counts[0] += args.articles - sum(counts)
    failures = []

    with wdharness.WdServer() as server:
        port = server.ports['nntp']

        def poster(count):
            with nntplib.NNTP('127.0.0.1', port, timeout=60) as client:
                for _ in range(count):
                    client.post(io.BytesIO(article))

        post_elapsed = in_parallel(counts, poster, failures)

        def reader(count):
            with nntplib.NNTP('127.0.0.1', port, timeout=60) as client:
                _, total, first, last, _ = client.group(GROUP)
                for n in range(first, first + min(count, total)):
                    client.article(n)

        read_elapsed = in_parallel(counts, reader, failures)
        peak = peak_memory_kib(server.proc.pid)

    print('articles     %d over %d connections, %d bytes each' % (args.articles, args.connections, len(article)))
    print('post         %.2f s, %.0f articles/s' % (post_elapsed, args.articles / post_elapsed))
    print('read         %.2f s, %.0f articles/s' % (read_elapsed, args.articles / read_elapsed))
    print('peak memory  %d KiB' % peak)
    if failures:
        print('failures     %d connections, first: %s' % (len(failures), failures[0]))
    return 0 if not failures else 1


if __name__ == '__main__':
    sys.exit(main())
