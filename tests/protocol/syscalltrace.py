"""Counts a running program's system calls of some kinds while a client acts:
strace attached to every thread (and the threads started meanwhile)."""

import os
import re
import subprocess
import tempfile
import time


class SyscallTrace:
    """with SyscallTrace(pid, ['sendto']) as trace: ...; trace.count('sendto')
    With paths, each descriptor is written with its file's path (strace -y)."""

    def __init__(self, pid, calls, paths=False):
        self.pid = pid
        self.calls = calls
        self.paths = paths
        self.lines = []

    def __enter__(self):
        handle, self.path = tempfile.mkstemp(prefix='wdtrace-')
        os.close(handle)
        self.errors = tempfile.TemporaryFile()
        self.tracer = subprocess.Popen(['strace', '-f', '-qq'] + (['-y'] if self.paths else []) +
                                       ['-e', 'trace=' + ','.join(self.calls), '-o', self.path, '-p', str(self.pid)],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        # Attached once /proc shows the tracer on every thread.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if all(self.tracerpid(t) == self.tracer.pid for t in self.threads()):
                return self
            if self.tracer.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise AssertionError('strace did not attach to %d' % self.pid)

    def threads(self):
        try:
            return [int(t) for t in os.listdir('/proc/%d/task' % self.pid)]
        except OSError:
            return [self.pid]

    def tracerpid(self, thread):
        try:
            with open('/proc/%d/task/%d/status' % (self.pid, thread)) as f:
                return int(re.search(r'^TracerPid:\s*(\d+)', f.read(), re.M).group(1))
        except (OSError, AttributeError):
            return 0

    def stop(self):
        if self.tracer.poll() is None:
            self.tracer.terminate()
            self.tracer.wait(30)
        with open(self.path, errors='replace') as f:
            self.lines = f.read().splitlines()
        os.unlink(self.path)
        self.errors.close()

    def __exit__(self, kind, value, tb):
        self.stop()

    def count(self, call):
        """Completed calls of that name (strace -f lines begin with the thread id)."""
        pattern = re.compile(r'^\d+\s+' + re.escape(call) + r'\(')
        return sum(1 for line in self.lines if pattern.match(line))

    # fcntl commands that take or test a record lock.
    RECORD_LOCKS = re.compile(r'F_(OFD_)?(SETLKW?|GETLK)(64)?$')

    def lock_kinds(self):
        """{path: {'flock', 'fcntl'}}: the kinds of lock taken or tested on
        each file (a trace made with paths)."""
        call = re.compile(r'^\d+\s+(flock|fcntl)\(\d+<([^>]*)>,\s*([A-Z_0-9|]+)')
        kinds = {}
        for line in self.lines:
            m = call.match(line)
            if m and (m.group(1) == 'flock' or self.RECORD_LOCKS.match(m.group(3))):
                kinds.setdefault(m.group(2), set()).add(m.group(1))
        return kinds
