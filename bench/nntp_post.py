#!/usr/bin/env python3
"""NNTP posting and reading rate of a real wdmailtray, optionally beside INN.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree and, with --reference inn, Debian's inn2 as the
protocol tests start it (root needed). Each round posts the articles to one
group over several connections, each driven by a process of its own, then
times GROUP, OVER of the whole group and ARTICLE of the round's articles over
as many connections; with a reference the two servers run alternately within
each round (the order swapping every round, after an untimed warm-up of
each), the load average is recorded at each run, and the medians and the
ratio ours / reference are printed (above 1 means faster than the reference).
With --floor each round also times the file work of a post done alone
(bench/postfloor.py): the most any server syncing as ours does could post
on this disk.
Each server's processor time per post (user and system of its processes,
from /proc) is printed too: where the rate swings with the machine's other
load, it shows whether a change made posting cheaper. Traffic stays on loopback.

    WD_BINARY_DIR=build-release bench/nntp_post.py [--reference inn] [--floor] [--rounds 3]
        [--articles N] [--connections C] [--size BYTES]
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402
import postfloor  # noqa: E402
from smtp_delivery import peak_memory_kib  # noqa: E402

GROUP = 'local.general'
GROUP_REPEATS = 200


class Client:
    """A plain NNTP reader. TCP_QUICKACK before each read: a server that
    answers in two writes would otherwise wait on our delayed ACK."""

    def __init__(self, address, port):
        self.sock = socket.create_connection((address, port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b''
        self.line()
        self.command(b'MODE READER')

    def line(self):
        while b'\n' not in self.buffer:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            data = self.sock.recv(262144)
            if not data:
                raise ConnectionError('connection closed')
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b'\n')
        return line + b'\n'

    def command(self, text):
        self.sock.sendall(text + b'\r\n')
        return self.line()

    def multiline(self, text):
        reply = self.command(text)
        if reply[:1] != b'2':
            raise RuntimeError('%r: %r' % (text, reply))
        while b'\r\n.\r\n' not in self.buffer and not self.buffer.startswith(b'.\r\n'):
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            data = self.sock.recv(262144)
            if not data:
                raise ConnectionError('connection closed')
            self.buffer += data
        if self.buffer.startswith(b'.\r\n'):
            self.buffer = self.buffer[3:]
            return 0
        end = self.buffer.index(b'\r\n.\r\n')
        count = self.buffer.count(b'\r\n', 0, end + 2)
        self.buffer = self.buffer[end + 5:]
        return count

    def post(self, article):
        reply = self.command(b'POST')
        if not reply.startswith(b'340'):
            raise RuntimeError('POST: %r' % reply)
        self.sock.sendall(article + b'.\r\n')
        reply = self.line()
        if not reply.startswith(b'240'):
            raise RuntimeError('posted: %r' % reply)

    def group(self):
        reply = self.command(b'GROUP ' + GROUP.encode())
        if not reply.startswith(b'211'):
            raise RuntimeError('GROUP: %r' % reply)
        _, count, first, last = reply.split()[:4]
        return int(count), int(first), int(last)

    def close(self):
        try:
            self.command(b'QUIT')
        except OSError:
            pass
        self.sock.close()


def in_parallel(connect, jobs, work):
    """Runs work(connect(), job) for each job over a connection of its own, in
    a process of its own: Python threads sharing one interpreter lock cap
    the rate (about 1,900 posts a second over 8 connections against a
    server that answers at once), and how much depends on the server's
    timing. Timed from the moment all are connected to the last one's end."""
    context = multiprocessing.get_context('fork')
    go = context.Event()
    results = context.Queue()

    def run(job):
        try:
            client = connect()
        except Exception as e:  # reported below; the bench goes on
            results.put(('failed', repr(e)))
            return
        results.put(('ready', None))
        go.wait()
        try:
            work(client, job)
            results.put(('done', time.monotonic()))
        except Exception as e:
            results.put(('failed', repr(e)))
        client.close()

    workers = [context.Process(target=run, args=(job,)) for job in jobs]
    for w in workers:
        w.start()
    failures, ended = [], []
    ready = 0
    started = time.monotonic()
    # Each worker says 'ready' (or fails to connect), then 'done' or 'failed'.
    while len(failures) + len(ended) < len(workers):
        kind, value = results.get(timeout=600)
        if kind == 'ready':
            ready += 1
        elif kind == 'done':
            ended.append(value)
        else:
            failures.append(value)
        if not go.is_set() and ready + len(failures) == len(workers):
            started = time.monotonic()
            go.set()
    for w in workers:
        w.join()
    if failures:
        raise RuntimeError('%d connections failed, first: %s' % (len(failures), failures[0]))
    return max(ended) - started


def cpu_seconds(pid):
    """User and system time a server has used so far: the process, the
    children it has reaped and those still running (INN serves each reader
    connection in a process of its own)."""
    def times(p):
        with open('/proc/%d/stat' % p) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[1]), sum(int(v) for v in fields[11:15])

    parents = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                parents[int(entry)] = times(int(entry))[0]
            except OSError:
                pass  # gone meanwhile
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            total += times(p)[1]
        except OSError:
            continue
        todo += [child for child, parent in parents.items() if parent == p]
    return total / os.sysconf('SC_CLK_TCK')


def one_run(target, args, article, counts, pid):
    """Figures of one run: rates in operations per second, and the
    server's processor time per post, which the machine's other load
    disturbs far less than the rate."""
    load = os.getloadavg()[0]
    if isinstance(target, postfloor.Tree):
        post = in_parallel(lambda: postfloor.Poster(target), counts,
                           lambda c, n: [c.post(article) for _ in range(n)])
        return {'load': load, 'POST/s': args.articles / post}
    cpu = cpu_seconds(pid)
    post = in_parallel(lambda: Client(*target), counts, lambda c, n: [c.post(article) for _ in range(n)])
    cpu = cpu_seconds(pid) - cpu

    probe = Client(*target)
    started = time.monotonic()
    for _ in range(GROUP_REPEATS):
        total, first, last = probe.group()
    group = time.monotonic() - started
    started = time.monotonic()
    lines = probe.multiline(b'OVER %d-%d' % (first, last))
    over = time.monotonic() - started
    probe.close()
    if lines != total:
        raise RuntimeError('OVER gave %d lines for %d articles' % (lines, total))

    start = last - args.articles + 1
    slices = []
    for n in counts:
        slices.append((start, n))
        start += n

    def reader(c, part):
        begin, count = part
        c.group()
        for number in range(begin, begin + count):
            c.multiline(b'ARTICLE %d' % number)

    read = in_parallel(lambda: Client(*target), slices, reader)
    figures = {'load': load, 'POST/s': args.articles / post, 'GROUP/s': GROUP_REPEATS / group,
               'OVER lines/s': total / over, 'ARTICLE/s': args.articles / read, 'group size': total,
               'POST cpu ms': cpu * 1000.0 / args.articles}
    return figures


def warmup(target, article, counts):
    """A tenth of a round's posts, untimed."""
    few = [max(1, n // 10) for n in counts]
    if isinstance(target, postfloor.Tree):
        in_parallel(lambda: postfloor.Poster(target), few, lambda c, n: [c.post(article) for _ in range(n)])
    else:
        in_parallel(lambda: Client(*target), few, lambda c, n: [c.post(article) for _ in range(n)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--articles', type=int, default=2000)
    parser.add_argument('--connections', type=int, default=8)
    parser.add_argument('--size', type=int, default=4096)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--reference', choices=['inn'])
    parser.add_argument('--floor', action='store_true',
                        help='also time the file work alone (bench/postfloor.py) in each round')
    args = parser.parse_args()

    body = (b'x' * 75 + b'\r\n') * max(1, args.size // 77)
    article = b'From: bench@example.org\r\nNewsgroups: %s\r\nSubject: bench\r\n\r\n' % GROUP.encode() + body
    counts = [args.articles // args.connections] * args.connections
    counts[0] += args.articles - sum(counts)

    servers = {}
    server = wdharness.WdServer()
    benchrounds.one_client_address(server)
    with server:
        servers['ours'] = ('127.0.0.1', server.ports['nntp'])
        pids = {'ours': server.proc.pid}
        inn = None
        floor = None
        try:
            if args.reference == 'inn':
                from innupstream import InnUpstream
                inn = InnUpstream('127.0.0.3', wdharness.free_port()).start()
                inn.newgroup(GROUP)
                servers['inn'] = (inn.address, inn.port)
                pids['inn'] = inn.proc.pid
            if args.floor:
                floor = postfloor.Tree()
                servers['floor'] = floor
                pids['floor'] = None
            names = list(servers)
            results = {name: [] for name in names}
            # Untimed: each server's first posts (its threads, rings, the
            # group's first use) and the floor's first files are not a round.
            for name in names:
                warmup(servers[name], article, counts)
            for r in range(args.rounds):
                order = names if r % 2 == 0 else names[::-1]
                for name in order:
                    figures = one_run(servers[name], args, article, counts, pids[name])
                    results[name].append(figures)
                    print('round %d %-4s load %.2f  ' % (r + 1, name, figures['load'])
                          + '  '.join(('%s %.3f' if k == 'POST cpu ms' else '%s %.0f') % (k, v)
                                      for k, v in figures.items() if k != 'load'),
                          flush=True)
            peak = peak_memory_kib(server.proc.pid)
        finally:
            if inn:
                inn.stop()
            if floor:
                floor.remove()

    print('articles     %d per round over %d connections, %d bytes each, %d rounds'
          % (args.articles, args.connections, len(article), args.rounds))
    keys = ['POST/s', 'GROUP/s', 'OVER lines/s', 'ARTICLE/s']
    for key in keys:
        medians = {name: statistics.median(f[key] for f in results[name])
                   for name in results if key in results[name][0]}
        text = '  '.join('%s %.0f' % (name, value) for name, value in medians.items())
        if 'inn' in medians and medians['inn'] > 0:
            text += '  ratio %.2fx' % (medians['ours'] / medians['inn'])
        if 'floor' in medians and 'inn' in medians and medians['inn'] > 0:
            text += ', floor / inn %.2fx' % (medians['floor'] / medians['inn'])
        print('%-12s %s (median)' % (key, text))
    print('POST cpu     %s ms per post (median)'
          % '  '.join('%s %.3f' % (name, statistics.median(f['POST cpu ms'] for f in results[name]))
                      for name in results if name != 'floor'))
    print('load average %s' % ' '.join('%.2f' % f['load'] for name in results for f in results[name]))
    print('peak memory  %d KiB (ours)' % peak)
    return 0


if __name__ == '__main__':
    sys.exit(main())
