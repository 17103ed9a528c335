#!/usr/bin/env python3
"""News at scale: a real wdmailtray over a spool of many articles.

Fills 300,000 articles (default) across 30 local groups, written straight
into the store's files (article, status file "%010u.ctl", control.ctl) as
the server itself stores them: one big group, one of five articles, the
rest shared evenly. Then, with the program (a release build is best:
WD_BINARY_DIR=build-release):
- a first start and one POST, which makes whatever the server derives
  from the spool (overviews, history);
- after a restart, the time of the first POST (the POST command to its
  240), and of the POST after it (the syncs alone);
- after a restart with the big group's overview.dat removed, the time of a
  GROUP of the small group sent while the big group's GROUP rebuilds it;
- resident memory at idle after a restart, and after GROUP and OVER of
  every group;
- resident memory --settle seconds after a restart with the big group's
  overview.dat removed, and --settle seconds after one GROUP and OVER of
  that group (which rebuild it).
Each figure is taken --rounds times (a restart each) and the median printed.
Traffic stays on loopback.

    WD_BINARY_DIR=build-release bench/news_scale.py [--articles N] [--groups G] [--rounds 3]
"""

import argparse
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
from nntp_post import Client  # noqa: E402


def group_name(i):
    return 'scale.g%02d' % i


def fill_group(job):
    """Writes one group's articles as the store does."""
    directory, name, count, start_time = job
    os.makedirs(directory, exist_ok=True)
    body = ('%s body line of the scale bench, long enough to look real\r\n' % name) * 6
    for n in range(1, count + 1):
        article = ('From: filler%d@example.org\r\nNewsgroups: %s\r\nSubject: article %d of %s\r\n'
                   'Date: Thu, 17 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d.%s@scale.example>\r\n'
                   'References: <%d.%s@scale.example>\r\n\r\n%s'
                   % (n % 97, name, n, name, n, name, max(1, n - 1), name, body)).encode()
        base = os.path.join(directory, '%010u' % n)
        with open(base, 'wb') as f:
            f.write(article)
        with open(base + '.ctl', 'wb') as f:
            f.write(b'%010u:%010u:%010u:%010u:<%d.%s@scale.example>\r\n'
                    % (0, start_time, len(article), n, n, name.encode()))
    with open(os.path.join(directory, 'control.ctl'), 'wb') as f:
        f.write(b'%d %d 0 0 0\r\n' % (start_time, count + 1))


def sizes(total, groups):
    """One big group (half), one of five, the rest shared evenly."""
    big = total // 2
    rest = total - big - 5
    others = [rest // (groups - 2)] * (groups - 2)
    others[0] += rest - sum(others)
    return [big, 5] + others


def timed_post(client, group, token):
    """Seconds from the POST command to its 240."""
    started = time.monotonic()
    client.post(b'From: p@example.org\r\nNewsgroups: %s\r\nSubject: %s\r\n\r\nbody\r\n'
                % (group.encode(), token.encode()))
    return time.monotonic() - started


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def restart(server):
    server.stop()
    server.start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--articles', type=int, default=300000)
    parser.add_argument('--groups', type=int, default=30)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--settle', type=float, default=30)
    args = parser.parse_args()
    if args.groups < 3:
        # Group 0 is the big one, group 1 the small one; the posts go to the others.
        parser.error('--groups must be at least 3 (one big group, one small, one or more to post in)')

    server = wdharness.WdServer()
    news = os.path.join(server.root, 'news', '#news')
    counts = sizes(args.articles, args.groups)
    with open(os.path.join(server.data, 'wdnews.txt'), 'a', encoding='latin-1') as f:
        for i in range(args.groups):
            f.write('LOCALGROUP %s\n' % group_name(i))
    started = time.monotonic()
    jobs = [(os.path.join(news, *group_name(i).split('.')), group_name(i), counts[i], int(time.time()))
            for i in range(args.groups)]
    with multiprocessing.Pool(4) as pool:
        pool.map(fill_group, jobs)
    print('filled       %d articles in %d groups (%s) in %.1f s'
          % (sum(counts), args.groups, ', '.join(str(c) for c in counts[:3]) + ', ...', time.monotonic() - started),
          flush=True)
    big, small = group_name(0), group_name(1)
    figures = {'first POST ms': [], 'next POST ms': [], 'small GROUP ms': [], 'big GROUP ms': [], 'idle RSS KiB': [],
               'RSS after OVER KiB': [], 'idle RSS, rebuild KiB': [], 'RSS after rebuild KiB': []}
    try:
        server.start()
        port = server.ports['nntp']
        c = Client('127.0.0.1', port)
        c.sock.settimeout(3600)  # a server that reads the whole spool first
        started = time.monotonic()
        timed_post(c, small, 'warm-up')
        print('first start  POST after %.2f s (derives what the spool needs)' % (time.monotonic() - started),
              flush=True)
        c.close()
        for r in range(args.rounds):
            restart(server)
            c = Client('127.0.0.1', port)
            figures['first POST ms'].append(timed_post(c, group_name(2 + r % (args.groups - 2)), 'first %d' % r) * 1000)
            # The same work once the start is behind: what the disk's syncs cost alone.
            figures['next POST ms'].append(timed_post(c, group_name(2 + r % (args.groups - 2)), 'next %d' % r) * 1000)
            c.close()

            restart(server)
            os.unlink(os.path.join(news, *big.split('.'), 'overview.dat'))
            a, b = Client('127.0.0.1', port), Client('127.0.0.1', port)
            started = time.monotonic()
            a.sock.sendall(b'GROUP %s\r\n' % big.encode())
            time.sleep(0.05)  # the big group's rebuild is under way
            asked = time.monotonic()
            reply = b.command(b'GROUP %s' % small.encode())
            figures['small GROUP ms'].append((time.monotonic() - asked) * 1000)
            if not reply.startswith(b'211'):
                raise RuntimeError('GROUP: %r' % reply)
            a.line()
            figures['big GROUP ms'].append((time.monotonic() - started) * 1000)
            a.close()
            b.close()

            restart(server)
            time.sleep(0.5)
            idle = rss_kib(server.proc.pid)
            c = Client('127.0.0.1', port)
            for i in range(args.groups):
                reply = c.command(b'GROUP %s' % group_name(i).encode())
                _, count, first, last = reply.split()[:4]
                lines = c.multiline(b'OVER %s-%s' % (first, last))
                if lines != int(count):
                    raise RuntimeError('OVER of %s gave %d lines for %s' % (group_name(i), lines, count))
            c.close()
            figures['idle RSS KiB'].append(idle)
            figures['RSS after OVER KiB'].append(rss_kib(server.proc.pid))

            server.stop()
            os.unlink(os.path.join(news, *big.split('.'), 'overview.dat'))
            server.start()
            time.sleep(args.settle)  # what the start does in the background is done
            idle = rss_kib(server.proc.pid)
            c = Client('127.0.0.1', port)
            c.sock.settimeout(3600)
            _, count, first, last = c.command(b'GROUP %s' % big.encode()).split()[:4]
            if c.multiline(b'OVER %s-%s' % (first, last)) != int(count):
                raise RuntimeError('OVER of %s after its rebuild' % big)
            c.close()
            time.sleep(args.settle)
            figures['idle RSS, rebuild KiB'].append(idle)
            figures['RSS after rebuild KiB'].append(rss_kib(server.proc.pid))
            print('round %d  ' % (r + 1) + '  '.join('%s %.1f' % (k, v[-1]) for k, v in figures.items()),
                  flush=True)
    finally:
        server.close()
    for key, values in figures.items():
        print('%-20s %.1f (median)' % (key, statistics.median(values)))
    print('%-20s %.1f (median)' % ('RSS growth KiB', statistics.median(
        after - idle for after, idle in zip(figures['RSS after OVER KiB'], figures['idle RSS KiB']))))
    print('%-20s %.1f (median)' % ('rebuild RSS growth KiB', statistics.median(
        after - idle for after, idle in zip(figures['RSS after rebuild KiB'], figures['idle RSS, rebuild KiB']))))
    return 0


if __name__ == '__main__':
    sys.exit(main())
