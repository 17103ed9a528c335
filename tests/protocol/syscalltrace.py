"""Counts a running program's system calls of some kinds while a client acts:
strace attached to every thread (and the threads started meanwhile)."""

import os
import re
import subprocess
import tempfile
import time


class SyscallTrace:
    """with SyscallTrace(pid, ['sendto']) as trace: ...; trace.count('sendto')
    `options`: more of strace's, such as ['-e', 'inject=recvfrom:delay_exit=2000']."""

    def __init__(self, pid, calls, options=()):
        self.pid = pid
        self.calls = calls
        self.options = list(options)
        self.lines = []

    def __enter__(self):
        handle, self.path = tempfile.mkstemp(prefix='wdtrace-')
        os.close(handle)
        self.errors = tempfile.TemporaryFile()
        self.tracer = subprocess.Popen(['strace', '-f', '-qq', '-e', 'trace=' + ','.join(self.calls)] + self.options +
                                       ['-o', self.path, '-p', str(self.pid)],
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

    # What kind of lock each call takes or tests; other fcntl commands none.
    LOCK_KINDS = {'F_SETLK': 'process', 'F_SETLKW': 'process', 'F_GETLK': 'process',
                  'F_OFD_SETLK': 'open file', 'F_OFD_SETLKW': 'open file', 'F_OFD_GETLK': 'open file'}

    def lock_kinds(self):
        """{path: {'flock', 'process', 'open file'}}: the kinds of lock taken
        or tested on each file (a trace made with options ['-y'])."""
        call = re.compile(r'^\d+\s+(flock|fcntl)\(\d+<([^>]*)>,\s*(\w+)')
        kinds = {}
        for line in self.lines:
            m = call.match(line)
            if not m:
                continue
            kind = 'flock' if m.group(1) == 'flock' else self.LOCK_KINDS.get(m.group(3).removesuffix('64'))
            if kind:
                kinds.setdefault(m.group(2), set()).add(kind)
        return kinds
