"""The file system work one news post needs at our durability, done alone:
no network, no parsing, no server. Its rate is the ceiling any server
syncing the way ours does could reach on this machine's disk.

Per post, as the store does it: the article is written to a new file in a
queue directory; the group's next number is taken under a lock in its
control file; the status line goes to a new ".tmp" file beside the name to
come; the article, the status file (fsync) and the control file (fdatasync)
are synced side by side; the article is renamed to its number in the group,
the ".tmp" to ".ctl"; the group directory is fsynced.
"""

import concurrent.futures
import fcntl
import os
import shutil
import tempfile

STATUS = b'0000000515:1797526685:0000004240:0000000001:<bench@example.org>' + b' ' * 17 + b'\r\n'


class Tree:
    """A scratch queue directory and group directory on the servers' file
    system, kept across rounds as the servers keep theirs."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='wdfloor-')
        self.queue = os.path.join(self.root, 'queue')
        self.group = os.path.join(self.root, 'group')
        os.mkdir(self.queue)
        os.mkdir(self.group)
        with open(os.path.join(self.group, 'control.ctl'), 'wb') as f:
            f.write(b'%010d\r\n' % 0)
            os.fsync(f.fileno())

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Poster:
    """Posts into a Tree the way one connection's session would; close()
    as a client's."""

    serial = 0

    def __init__(self, tree):
        self.tree = tree
        self.control = os.open(os.path.join(tree.group, 'control.ctl'), os.O_RDWR)
        # The two syncs beside the caller's own.
        self.pool = concurrent.futures.ThreadPoolExecutor(2)
        Poster.serial += 1
        self.name = '%d-%d' % (os.getpid(), Poster.serial)
        self.count = 0

    def post(self, article):
        self.count += 1
        source = os.path.join(self.tree.queue, '%s-%d' % (self.name, self.count))
        message = os.open(source, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(message, article)
            fcntl.flock(self.control, fcntl.LOCK_EX)
            try:
                number = int(os.pread(self.control, 32, 0).split()[0]) + 1
                os.pwrite(self.control, b'%010d\r\n' % number, 0)
            finally:
                fcntl.flock(self.control, fcntl.LOCK_UN)
            target = os.path.join(self.tree.group, '%010d' % number)
            status = os.open(target + '.tmp', os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                os.write(status, STATUS)
                syncs = [self.pool.submit(os.fsync, message), self.pool.submit(os.fsync, status)]
                os.fdatasync(self.control)
                for sync in syncs:
                    sync.result()
            finally:
                os.close(status)
        finally:
            os.close(message)
        os.rename(source, target)
        os.rename(target + '.tmp', target + '.ctl')
        directory = os.open(self.tree.group, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)

    def close(self):
        self.pool.shutdown()
        os.close(self.control)
