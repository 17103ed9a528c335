#!/usr/bin/env python3
"""Local SMTP delivery at 1, 20 and 100 connections, optionally against a reference server.

For each row (connections), smtp-source sends 4 KiB messages to one local
account; the rate is the median of three runs, the servers taking turns,
and each run is printed with the load average it met.
A separate short run under `strace -f` gives the syncs and the system
calls per message; the peak memory is the program's high-water mark.
With --reference postfix, Debian's postfix is started (as root, in a
temporary configuration and queue, on a loopback high port, delivering with
local(8) to a mailbox file with its default syncing) and the ratio
Wendrake / Postfix is printed per row. Afterwards every message must be on
disk: the missing count is printed. Traffic stays on 127.0.0.1.

    WD_BINARY_DIR=build-release bench/smtp_local_rows.py [--reference postfix] [--messages N] [--runs 3]
"""

import argparse
import glob
import grp
import pwd
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402

SMTP_SOURCE = '/usr/sbin/smtp-source'
SYNC_CALLS = ('fsync', 'fdatasync', 'sync_file_range', 'syncfs')


def peak_memory_kib(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def load(port, connections, messages, size, recipient):
    """smtp-source: answers the seconds taken."""
    command = [SMTP_SOURCE, '-d', '-s', str(connections), '-m', str(messages), '-l', str(size),
               '-f', 'bench@example.org', '-t', recipient, '127.0.0.1:%d' % port]
    started = time.monotonic()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=1800)
    return time.monotonic() - started


def strace_counts(path):
    """(syncs, all calls) from an strace log. A sync handed to io_uring is
    counted where it is submitted: the kernel's workers that run it are not
    traced, and the server submits nothing else there."""
    syncs = total = 0
    with open(path) as f:
        for line in f:
            # A call is counted at its start; "<... resumed>" lines go on one.
            m = re.match(r'\d+\s+(\w+)\((\d+, (\d+),)?', line)
            if not m:
                continue
            total += 1
            if m.group(1) in SYNC_CALLS:
                syncs += 1
            elif m.group(1) == 'io_uring_enter' and m.group(3):
                syncs += int(m.group(3))
    return syncs, total


def traced(pids, run):
    """Runs `run` with strace -f attached to pids; answers (syncs, calls)."""
    handle, out = tempfile.mkstemp(prefix='wdbench-strace-')
    os.close(handle)
    command = ['strace', '-f', '-qq', '-o', out]
    for pid in pids:
        command += ['-p', str(pid)]
    tracer = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attach before the load starts
    try:
        run()
    finally:
        tracer.terminate()
        tracer.wait(30)
    try:
        return strace_counts(out)
    finally:
        os.unlink(out)


class Wendrake:
    name = 'wendrake'

    def __init__(self):
        self.server = wdharness.WdServer()
        benchrounds.one_client_address(self.server)
        self.server.start()
        self.port = self.server.ports['smtp']
        self.recipient = 'test@localhost'

    def pids(self):
        return [self.server.proc.pid]

    def delivered(self):
        return len([p for p in glob.glob(self.server.path('mail', 'test', 'inbox', '*'))
                    if os.path.basename(p).isdigit()])

    def peak(self):
        return peak_memory_kib(self.server.proc.pid)

    def close(self):
        self.server.stop()
        self.server.cleanup()


class Postfix:
    """postfix -c on a temporary configuration; local(8) into a mailbox file."""
    name = 'postfix'

    def __init__(self):
        if os.geteuid() != 0:
            raise SystemExit('--reference postfix starts postfix, which needs root')
        self.dir = tempfile.mkdtemp(prefix='wdbench-postfix-')
        os.chmod(self.dir, 0o755)
        self.config = os.path.join(self.dir, 'etc')
        self.queue = os.path.join(self.dir, 'queue')
        self.data = os.path.join(self.dir, 'data')
        self.spool = os.path.join(self.dir, 'spool')
        for d in (self.config, self.queue, self.data):
            os.makedirs(d)
        os.makedirs(self.spool, mode=0o1777)
        os.chmod(self.spool, 0o1777)
        self.port = wdharness.free_port()
        self.user = 'nobody'
        self.recipient = '%s@localhost' % self.user
        shutil.copy('/etc/postfix/master.cf', self.config)
        with open(os.path.join(self.config, 'master.cf')) as f:
            master = f.read()
        # The smtp service on a loopback high port; nothing else listens.
        master = re.sub(r'^smtp\s+inet.*$', '127.0.0.1:%d inet n - y - - smtpd' % self.port, master, flags=re.M)
        with open(os.path.join(self.config, 'master.cf'), 'w') as f:
            f.write(master)
        main = {
            'compatibility_level': '3.6',
            'queue_directory': self.queue,
            'data_directory': self.data,
            'mail_spool_directory': self.spool,
            'inet_interfaces': '127.0.0.1',
            'inet_protocols': 'ipv4',
            'myhostname': 'localhost',
            'mydestination': 'localhost',
            'mynetworks': '127.0.0.0/8',
            'alias_maps': '',
            'alias_database': '',
            'local_recipient_maps': '',
            'smtpd_recipient_restrictions': 'permit_mynetworks, reject',
            'default_process_limit': '200',
            'smtpd_client_connection_count_limit': '0',
            'smtpd_client_connection_rate_limit': '0',
            'syslog_name': 'wdbench-postfix',
            'maillog_file': '/dev/stdout',
            'mailbox_size_limit': '0',
            'message_size_limit': '0',
        }
        with open(os.path.join(self.config, 'main.cf'), 'w') as f:
            for k, v in main.items():
                f.write('%s = %s\n' % (k, v))
        # The queue as postfix's own installation lays it out.
        owner = pwd.getpwnam('postfix')
        postdrop = grp.getgrnam('postdrop').gr_gid
        for name, mode, gid in [('active', 0o700, None), ('bounce', 0o700, None), ('corrupt', 0o700, None),
                                ('defer', 0o700, None), ('deferred', 0o700, None), ('flush', 0o700, None),
                                ('hold', 0o700, None), ('incoming', 0o700, None), ('private', 0o700, None),
                                ('saved', 0o700, None), ('trace', 0o700, None), ('maildrop', 0o730, postdrop),
                                ('public', 0o710, postdrop)]:
            path = os.path.join(self.queue, name)
            os.makedirs(path)
            os.chown(path, owner.pw_uid, owner.pw_gid if gid is None else gid)
            os.chmod(path, mode)
        os.makedirs(os.path.join(self.queue, 'pid'))
        os.chown(self.data, owner.pw_uid, owner.pw_gid)
        env = dict(os.environ, MAIL_CONFIG=self.config)
        self.log = open(os.path.join(self.dir, 'master.log'), 'wb')
        # In the foreground, so it is ours to stop.
        self.master = subprocess.Popen(['/usr/lib/postfix/sbin/master', '-d', '-c', self.config], env=env,
                                       cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not wdharness.port_accepts(self.port) and time.monotonic() < deadline:
            if self.master.poll() is not None:
                raise SystemExit('postfix did not start, see ' + self.log.name)
            time.sleep(0.2)

    def pids(self):
        """The master and every process below it."""
        pids = [self.master.pid]
        children = {}
        for stat in glob.glob('/proc/[0-9]*/stat'):
            try:
                with open(stat) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(stat.split('/')[2]))
            except (OSError, IndexError, ValueError):
                pass
        for pid in pids:
            pids += children.get(pid, [])
        return pids

    def delivered(self):
        mailbox = os.path.join(self.spool, self.user)
        deadline = time.monotonic() + 120
        # local(8) delivers after the 250: wait until the queue is empty.
        while time.monotonic() < deadline:
            queued = sum(len(files) for _, _, files in os.walk(os.path.join(self.queue, 'active'))) + \
                sum(len(files) for _, _, files in os.walk(os.path.join(self.queue, 'incoming')))
            if queued == 0:
                break
            time.sleep(0.2)
        try:
            with open(mailbox, 'rb') as f:
                return sum(1 for line in f if line.startswith(b'From '))
        except OSError:
            return 0

    def peak(self):
        return sum(peak_memory_kib(p) for p in self.pids())

    def close(self):
        self.master.terminate()
        try:
            self.master.wait(30)
        except subprocess.TimeoutExpired:
            self.master.kill()
            self.master.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--reference', choices=['postfix'])
    parser.add_argument('--rows', default='1,20,100')
    parser.add_argument('--messages', type=int, default=2000, help='per run and row')
    parser.add_argument('--trace-messages', type=int, default=300)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--size', type=int, default=4096)
    args = parser.parse_args()
    rows = [int(r) for r in args.rows.split(',')]

    servers = [Wendrake()]
    if args.reference == 'postfix':
        servers.append(Postfix())
    rates = {(s.name, r): [] for s in servers for r in rows}
    loads = {(s.name, r): [] for s in servers for r in rows}
    sent = {s.name: 0 for s in servers}
    try:
        for run in range(args.runs):
            for r in rows:
                for s in servers:  # the servers take turns
                    loads[(s.name, r)].append(os.getloadavg()[0])
                    seconds = load(s.port, r, args.messages, args.size, s.recipient)
                    sent[s.name] += args.messages
                    rates[(s.name, r)].append(args.messages / seconds)
        traces = {}
        for s in servers:
            for r in rows:
                syncs, calls = traced(s.pids(), lambda: load(s.port, r, args.trace_messages, args.size,
                                                            s.recipient))
                sent[s.name] += args.trace_messages
                traces[(s.name, r)] = (syncs / args.trace_messages, calls / args.trace_messages)
        missing = {s.name: sent[s.name] - s.delivered() for s in servers}
        peaks = {s.name: s.peak() for s in servers}
    finally:
        for s in servers:
            s.close()

    print('%d-byte messages to one local account, %d per run, median of %d runs (servers alternating)'
          % (args.size, args.messages, args.runs))
    header = '%-9s %5s %10s %10s %10s' % ('server', 'conns', 'msgs/s', 'syncs/msg', 'calls/msg')
    if args.reference:
        header += ' %8s' % 'ratio'
    print(header)
    for r in rows:
        for s in servers:
            median = statistics.median(rates[(s.name, r)])
            syncs, calls = traces[(s.name, r)]
            line = '%-9s %5d %10.0f %10.2f %10.1f' % (s.name, r, median, syncs, calls)
            if args.reference and s.name == 'wendrake':
                ref = statistics.median(rates[(servers[1].name, r)])
                line += ' %8.2f' % (median / ref if ref else 0)
            print(line)
    for r in rows:
        for s in servers:
            print('%-9s %5d runs: %s' % (s.name, r, ', '.join('%.0f msgs/s (load %.1f)' % (rate, l) for rate, l in
                                                            zip(rates[(s.name, r)], loads[(s.name, r)]))))
    for s in servers:
        print('%-9s peak memory %d KiB, messages missing on disk: %d' % (s.name, peaks[s.name], missing[s.name]))
    return 0 if all(m == 0 for m in missing.values()) else 1


if __name__ == '__main__':
    sys.exit(main())
