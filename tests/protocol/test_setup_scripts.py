"""The repository's own scripts: each one with a #! line can be run, and
.ci/install-packages (run.sh's and test.sh's installer) waits for a lock
another apt run holds and, without root and without sudo, names the command
to run as root."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

from wdharness import SOURCE_DIR

INSTALL = os.path.join(SOURCE_DIR, '.ci', 'install-packages')
LOCKED = ('E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n'
          'N: Be aware that removing the lock file is not a solution and may break your system.\n'
          'E: Unable to lock directory /var/lib/apt/lists/\n')


class RunBits(unittest.TestCase):
    def test_every_script_can_be_run(self):
        tops = [os.path.join(SOURCE_DIR, d) for d in ('bench', '.ci', 'tests')]
        files = [os.path.join(SOURCE_DIR, n) for n in os.listdir(SOURCE_DIR)]
        for top in tops:
            for folder, _, names in os.walk(top):
                files += [os.path.join(folder, n) for n in names]
        lacking = []
        for path in files:
            if not os.path.isfile(path):
                continue
            with open(path, 'rb') as f:
                if f.read(2) == b'#!' and not os.stat(path).st_mode & stat.S_IXUSR:
                    lacking.append(os.path.relpath(path, SOURCE_DIR))
        self.assertEqual(lacking, [])


class InstallPackages(unittest.TestCase):
    def run_install(self, uid, sudo=False, locked=0, wait=None):
        """Runs install-packages for two missing packages with stand-ins for
        dpkg-query, apt-get (failing on a held lock `locked` times), id and
        sudo; answers (status, stderr, the apt-get calls)."""
        bin_dir = tempfile.mkdtemp(prefix='wdinstall-')
        self.addCleanup(shutil.rmtree, bin_dir, True)
        for tool in ('env', 'grep', 'cat', 'mktemp', 'rm', 'sed', 'awk', 'tee', 'sleep', 'head'):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        calls = os.path.join(bin_dir, 'calls')
        fakes = {
            'dpkg-query': 'exit 1',
            'id': 'echo %d' % uid,
            'apt-get': textwrap.dedent('''\
                echo "${SUDO_CALL:-direct} $*" >> %s
                n=$(cat %s/locked)
                if [ "$n" -gt 0 ]; then
                  echo $((n - 1)) > %s/locked
                  printf '%%s' '%s'
                  exit 100
                fi''' % (calls, bin_dir, bin_dir, LOCKED)),
        }
        if sudo:
            fakes['sudo'] = 'SUDO_CALL=sudo exec "$@"'
        for name, body in fakes.items():
            path = os.path.join(bin_dir, name)
            with open(path, 'w') as f:
                f.write('#!%s\n%s\n' % (shutil.which('bash'), body))
            os.chmod(path, 0o755)
        with open(os.path.join(bin_dir, 'locked'), 'w') as f:
            f.write('%d\n' % locked)
        env = {'PATH': bin_dir, 'LANG': 'C.UTF-8'}
        if wait is not None:
            env['WD_APT_WAIT'] = str(wait)
        run = subprocess.run([shutil.which('bash'), INSTALL, 'pkga', 'pkgb'], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=300)
        done = []
        if os.path.exists(calls):
            with open(calls) as f:
                done = f.read().splitlines()
        return run.returncode, run.stderr, done

    def test_without_root_or_sudo_it_names_the_command_for_root(self):
        status, said, calls = self.run_install(1000)
        self.assertEqual(status, 1)
        self.assertIn('missing Debian packages: pkga pkgb\n', said)
        self.assertIn('\n    apt-get update && apt-get install -y --no-install-recommends pkga pkgb\n', said)
        self.assertEqual(calls, [])

    def test_it_installs_as_root_or_through_sudo(self):
        for uid, sudo, how in ((0, False, 'direct'), (1000, True, 'sudo')):
            with self.subTest(how):
                status, said, calls = self.run_install(uid, sudo)
                self.assertEqual(status, 0, said)
                self.assertEqual([c.split()[:2] for c in calls], [[how, 'update'], [how, 'install']])
                self.assertTrue(calls[1].endswith(' pkga pkgb'), calls)

    def test_a_held_lock_is_waited_for_and_named(self):
        status, said, calls = self.run_install(0, locked=2)
        self.assertEqual(status, 0, said)
        self.assertEqual(said.count('install-packages: waiting for the lock /var/lib/apt/lists/lock, '
                                    'held by process 4242 (apt-get)'), 1, said)
        self.assertNotIn('E: ', said)
        self.assertEqual([c.split()[1] for c in calls], ['update', 'update', 'update', 'install'])

    def test_a_lock_held_past_the_bound_ends_it(self):
        status, said, calls = self.run_install(0, locked=1000, wait=0)
        self.assertEqual(status, 1)
        self.assertIn('gave up after waiting 0 s for the lock: /var/lib/apt/lists/lock, '
                      'held by process 4242 (apt-get)', said)
        self.assertEqual(len(calls), 1)


if __name__ == '__main__':
    unittest.main()
