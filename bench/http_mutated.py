#!/usr/bin/env python3
"""Mutated web requests in bulk against a real wdmailtray (meant for its
sanitizer builds): whether the program survives them without a report.

N requests (or as many as fit in --duration seconds) from P client processes
of T threads each, every connection from its own loopback source address: CGI
POSTs cut at random stages and closed with a reset (a few run the program to
its end), chunked bodies (well formed and broken), bodies of 64 KiB and more
(authenticated and refused PUTs, static pages, programs, over the body limit),
Expect: 100-continue, absolute-URI requests through the proxy to a local
origin, CONNECT tunnels to a local echo server (and to refused and closed
ports) reset with bytes in flight, request heads mutated byte by byte
(flips, insertions, cuts, overlong lines, bad methods and versions, pipelined
requests), and about a fifth of it all over HTTPS, with cut and garbage
handshakes and connections upgraded to TLS. Every --check-every seconds and at
the end the program must still run and answer a clean GET over HTTP and
HTTPS; its output is searched for sanitizer reports, and its descriptors must
come back down after the load. The same --seed sends the same requests.
Prints the requests sent by kind, the rate and the verdict; exits 1 when the
program crashed, a sanitizer reported or a clean request failed. Traffic
stays on loopback.

    WD_BINARY_DIR=build-test bench/http_mutated.py [--requests 200000] [--duration S] [--processes 6]
                                                  [--threads 8] [--seed 1] [--check-every 10] [--keep]
"""

import argparse
import os
import resource
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-test'))

import mutatedweb  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--requests', type=int, default=200000)
    parser.add_argument('--duration', type=float, default=0, help='stop after this many seconds (0: no limit)')
    parser.add_argument('--processes', type=int, default=6)
    parser.add_argument('--threads', type=int, default=8, help='per process')
    parser.add_argument('--seed', default='1')
    parser.add_argument('--check-every', type=float, default=10)
    parser.add_argument('--keep', action='store_true', help='keep the scratch tree (its path is printed)')
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    upstream = mutatedweb.Upstream()
    server = None
    try:
        server = mutatedweb.mutated_server(upstream)
        server.start()
        print('wdmailtray %s (pid %d), scratch tree %s' % (os.environ['WD_BINARY_DIR'], server.proc.pid, server.tmp),
              flush=True)
        result = mutatedweb.run_load(server, upstream, args.requests, args.duration, args.processes, args.threads,
                                     args.seed, args.check_every, say=lambda line: print(line, flush=True))
        mutatedweb.stop_server(server, result)
        print(result.summary())
        if result.failures:
            kept = os.path.join(os.getcwd(), 'http_mutated.out')
            shutil.copy(server.output_path, kept)
            print('the program\'s output: %s' % kept)
        return 1 if result.failures else 0
    finally:
        if server is not None:
            if args.keep:
                server.kill()
                print('scratch tree kept: %s' % server.tmp)
            else:
                server.cleanup()
        upstream.close()


if __name__ == '__main__':
    sys.exit(main())
