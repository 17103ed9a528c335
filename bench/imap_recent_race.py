#!/usr/bin/env python3
"""The first SELECT of new messages racing another session's STOREs.

Fills the INBOX of one account with N messages (2,000 by default) as a
delivery would have left them and starts the program (WD_BINARY_DIR). Each
round sets \\Recent again on every status file (as new mail would), waits
until STATUS counts them all as recent, then at one moment a new connection
sends LOGIN'd SELECT INBOX (which tells and clears \\Recent) while a second,
already selected session sends STORE 1:N +FLAGS.SILENT (\\Flagged) (every
other round -FLAGS.SILENT). Afterwards every status file must carry the
STORE's \\Flagged state. Prints the flags lost, the \\Recent marks the
SELECT passed over (their file was busy), and the SELECT times.

    WD_BINARY_DIR=build-release bench/imap_recent_race.py [--messages N] [--rounds R]
"""

import argparse
import os
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import imap_bigfolder  # noqa: E402  (sets up the import paths and WD_BINARY_DIR)
from imap_bigfolder import ACCOUNT, PASSWORD, Client  # noqa: E402

RECENT, FLAGGED = 0x1, 0x40


def login(port):
    c = Client(port)
    c.line()
    c.command(b'LOGIN %s %s' % (ACCOUNT.encode(), PASSWORD.encode()))
    return c


def words(inbox, count):
    out = []
    for n in range(1, count + 1):
        with open(os.path.join(inbox, '%010d.ctl' % n), 'rb') as f:
            out.append(int(f.read(10)))
    return out


def set_recent(inbox, count):
    for n in range(1, count + 1):
        with open(os.path.join(inbox, '%010d.ctl' % n), 'r+b') as f:
            word = int(f.read(10))
            f.seek(0)
            f.write(b'%010d' % (word | RECENT))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--messages', type=int, default=2000)
    parser.add_argument('--rounds', type=int, default=200)
    args = parser.parse_args()
    count = args.messages
    server = imap_bigfolder.Wendrake(count, recent=True)
    try:
        inbox = server.server.path('mail', ACCOUNT, 'inbox')
        storer = login(server.imap)
        storer.command(b'SELECT INBOX')
        watcher = login(server.imap)
        lost = passed = 0
        selects = []
        for r in range(args.rounds):
            set_recent(inbox, count)
            deadline = time.monotonic() + 30
            while True:
                lines, _ = watcher.command(b'STATUS INBOX (RECENT)')
                if re.search(rb'RECENT %d\b' % count, b' '.join(lines)) or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            selector = login(server.imap)
            flagged = r % 2 == 0
            start = threading.Barrier(2)
            took = []

            def select():
                start.wait()
                began = time.perf_counter()
                selector.command(b'SELECT INBOX')
                took.append(time.perf_counter() - began)

            def store():
                start.wait()
                storer.command(b'STORE 1:%d %sFLAGS.SILENT (\\Flagged)' % (count, b'+' if flagged else b'-'))

            threads = [threading.Thread(target=select), threading.Thread(target=store)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            selector.command(b'LOGOUT')
            selector.sock.close()
            selects += took
            now = words(inbox, count)
            lost += sum(1 for w in now if bool(w & FLAGGED) != flagged)
            passed += sum(1 for w in now if w & RECENT)
        print('messages     %d, rounds %d' % (count, args.rounds))
        print('flags lost   %d of %d stored' % (lost, count * args.rounds))
        print('\\Recent left %d (passed over while their file was busy)' % passed)
        print('SELECT       median %.1f ms, max %.1f ms' % (statistics.median(selects) * 1000, max(selects) * 1000))
    finally:
        server.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
