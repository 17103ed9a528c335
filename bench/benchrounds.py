"""Rounds in which the servers take turns, each run with the load average it
met, and the medians and ratios printed: what every benchmark with a
reference server shares."""

import os
import shutil
import signal
import statistics
import subprocess


def loadavg():
    """The one-minute load average of the machine."""
    return os.getloadavg()[0]


def usable_cores():
    """The processors this process may run on (its affinity mask, as nproc
    counts them), which a container or taskset may make fewer than the
    machine has."""
    return len(os.sched_getaffinity(0))


def reference_binary(name, package):
    """The path of a reference server's program, or the run ends naming its package."""
    path = shutil.which(name) or '/usr/sbin/' + name
    if not os.path.exists(path):
        raise SystemExit('--reference %s needs the Debian package %s' % (name, package))
    return path


def stop_reference(proc, folder, stopsignal=signal.SIGTERM):
    """Ends a reference server started in the foreground and removes its folder."""
    if proc.poll() is None:
        proc.send_signal(stopsignal)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(folder, ignore_errors=True)


class Rounds:
    """rounds.run(name, label, function) per server in each round; the
    function answers a figure where more is better (a rate)."""

    def __init__(self):
        self.figures = {}   # (label, name) -> [(figure, load), ...]
        self.order = []     # labels in first-seen order
        self.names = []     # servers in first-seen order

    def run(self, name, label, function):
        load = loadavg()
        figure = function()
        self.record(name, label, figure, load)
        return figure

    def record(self, name, label, figure, load):
        if label not in self.order:
            self.order.append(label)
        if name not in self.names:
            self.names.append(name)
        self.figures.setdefault((label, name), []).append((figure, load))

    def median(self, label, name):
        runs = self.figures.get((label, name), [])
        return statistics.median(f for f, _ in runs) if runs else 0.0

    def report(self, unit, ours='wendrake'):
        """Each run with its load average, the medians and ours / reference."""
        width = max(len(n) for n in self.names)
        for label in self.order:
            print('%s' % label)
            for name in self.names:
                runs = self.figures.get((label, name), [])
                if not runs:
                    continue
                each = ', '.join('%.1f (load %.1f)' % (f, l) for f, l in runs)
                line = '  %-*s median %10.1f %s   runs: %s' % (width, name, self.median(label, name), unit, each)
                print(line)
            for name in self.names:
                if name != ours and self.median(label, name):
                    print('  ratio %s / %s: %.2f' % (ours, name, self.median(label, ours) / self.median(label, name)))


def one_client_address(server):
    """Every benchmark client connects from 127.0.0.1: lift the per-address
    share of the connection places, which would otherwise refuse the load."""
    for name in ('wdmail.txt', 'wdweb.txt', 'wdftp.txt', 'wdnews.txt'):
        server.config(name, 'PEERSHARE', '100')
