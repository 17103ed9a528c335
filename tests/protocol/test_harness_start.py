"""The harness's start and end: however a start or a run ends, the program's
process group is gone and its tree removed; and a program given file
capabilities, whose descriptors its own user cannot see, is found
listening all the same."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

from wdharness import BINARY, SOURCE_DIR, WdServer, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def left(pid):
    """The processes still alive (not zombies) that are process `pid` or
    belong to its process group."""
    alive = []
    for entry in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/stat' % entry) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        if fields[0] != 'Z' and (int(entry) == pid or int(fields[2]) == pid):
            alive.append(int(entry))
    return alive


def gone(pid):
    """Whether process `pid` and its process group have ended (a killed
    process ends a moment after the signal)."""
    return wait_for(lambda: not left(pid), 60)


def kill_left(pid):
    """Clean-up for a failed check: what the harness left, killed."""
    for p in left(pid):
        os.kill(p, signal.SIGKILL)


def kill_runs_of(program):
    """Clean-up for a failed check: every process running `program`, killed."""
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            if os.readlink('/proc/%s/exe' % pid) == program:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            continue


class FailedStart(unittest.TestCase):
    def test_a_failed_start_leaves_no_program_and_the_tree_to_start_again(self):
        # Too slow for its time-out, or Ctrl-C while it waits.
        for timeout, interrupt, raised in ((0, None, AssertionError), (60, KeyboardInterrupt, KeyboardInterrupt)):
            with self.subTest(raised=raised):
                server = WdServer()
                self.addCleanup(server.cleanup)
                with mock.patch.object(server, 'clashes', side_effect=interrupt, return_value=[]), \
                        self.assertRaises(raised):
                    server.start(timeout=timeout)
                self.addCleanup(kill_left, server.proc.pid)
                self.assertIsNotNone(server.proc.returncode)
                self.assertTrue(gone(server.proc.pid))
                # As a crash test does after a start that ends at its crash point.
                server.start()
                server.cleanup()
                self.assertFalse(os.path.exists(server.tmp))

    def test_a_python_program_that_ends_any_way_stops_its_servers(self):
        # As a bench: its start fails, or it starts, says where, then fails,
        # is interrupted or is sent SIGTERM (`timeout`) while it measures.
        script = textwrap.dedent('''
            import sys, time
            sys.path.insert(0, %r)
            import wdharness
            server = wdharness.WdServer()
            if sys.argv[1] == 'failed start':
                try:
                    server.start(timeout=0)
                finally:
                    print(server.proc.pid, server.tmp, flush=True)
            server.start()
            print(server.proc.pid, server.tmp, flush=True)
            if sys.argv[1] == 'exception':
                raise RuntimeError('a bench that fails')
            if sys.argv[1] == 'interrupt':
                raise KeyboardInterrupt()
            time.sleep(600)
        ''' % HERE)
        for end in ('failed start', 'exception', 'interrupt', 'sigterm'):
            with self.subTest(end):
                with subprocess.Popen([sys.executable, '-c', script, end], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) as bench:
                    self.addCleanup(lambda b=bench: b.poll() is None and (b.kill(), b.wait()))
                    line = bench.stdout.readline().split()
                    self.assertEqual(len(line), 2, bench.stderr.read() if bench.poll() is not None else '')
                    pid, tree = int(line[0]), line[1]
                    self.addCleanup(kill_left, pid)
                    if end == 'sigterm':
                        bench.send_signal(signal.SIGTERM)
                    bench.communicate(timeout=120)
                self.assertTrue(gone(pid))
                self.assertFalse(os.path.exists(tree))


# struct vfs_cap_data, revision 2, effective: cap_net_bind_service=+ep.
CAP_NET_BIND_SERVICE = 10
CAPABILITY = struct.pack('<5I', 0x02000000 | 1, 1 << CAP_NET_BIND_SERVICE, 0, 0, 0)


class FileCapabilities(unittest.TestCase):
    def test_a_program_with_file_capabilities_is_found_and_stopped(self):
        if os.geteuid() != 0:
            self.skipTest('setting file capabilities needs root')
        if not os.path.exists(BINARY):
            self.skipTest('wdmailtray is not built')
        # A copy of the program with the capability, the tree's template
        # and the harness, all open to an ordinary user.
        scratch = tempfile.mkdtemp(prefix='wdcaps-')
        self.addCleanup(shutil.rmtree, scratch, True)
        os.chmod(scratch, 0o755)
        if os.statvfs(scratch).f_flag & os.ST_NOSUID:
            self.skipTest('file capabilities do not apply on %s (nosuid)' % scratch)
        for folder in ('bin', 'src', 'harness'):
            os.mkdir(os.path.join(scratch, folder), 0o755)
        program = os.path.join(scratch, 'bin', 'wdmailtray')
        shutil.copy(BINARY, program)
        os.setxattr(program, 'security.capability', CAPABILITY)
        self.addCleanup(kill_runs_of, program)
        shutil.copytree(os.path.join(SOURCE_DIR, 'serverroot'), os.path.join(scratch, 'src', 'serverroot'))
        shutil.copy(os.path.join(HERE, 'wdharness.py'), os.path.join(scratch, 'harness'))
        for top, dirs, files in os.walk(scratch):
            for name in dirs + files:
                os.chmod(os.path.join(top, name), 0o755)

        script = textwrap.dedent('''
            import smtplib, sys
            sys.path.insert(0, %r)
            import wdharness
            with wdharness.WdServer() as server:
                with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=60) as s:
                    code = s.noop()[0]
                print(code, wdharness.descriptor_links(server.proc.pid) is None, server.tmp)
        ''' % os.path.join(scratch, 'harness'))
        env = dict(os.environ, HOME=scratch, WD_BINARY_DIR=os.path.join(scratch, 'bin'),
                   WD_SOURCE_DIR=os.path.join(scratch, 'src'))

        def nobody():
            os.setgroups([])
            os.setresgid(65534, 65534, 65534)
            os.setresuid(65534, 65534, 65534)
        # The system's Python, which any user may run.
        run = subprocess.run(['/usr/bin/python3', '-c', script], env=env, preexec_fn=nobody, cwd=scratch,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        code, hidden, tree = run.stdout.split()
        self.assertEqual(code, '250')
        # The condition of the fault: the program's descriptors were closed to its user.
        self.assertEqual(hidden, 'True')
        self.assertFalse(os.path.exists(tree))


if __name__ == '__main__':
    unittest.main()
