#!/usr/bin/python3
"""pako_liar: a medium that lies, for the tests of reading copies back.

    pako_liar.py [--capacity BYTES] [--true-bytes N] [--max-file-size M] MOUNTPOINT

Mounts a file system of BYTES (default 8M) at MOUNTPOINT and stays in the
foreground until it is unmounted (a plain umount, or fusermount -u). It keeps
everything written to it, in memory, and reports sizes, free space and names
truly; but reading a file gives zeros past its first 64 KiB, as a counterfeit
stick that wraps its writes around does. Space is counted in 4096-byte
blocks: a file takes its size rounded up, a directory one block; a write
past the capacity fails with ENOSPC.

--true-bytes N moves the lie to N bytes into every file (-1: no lie at all).
--max-file-size M makes a file longer than M bytes fail with EFBIG, as a
file system with a file size limit does.
--direct-io makes every read and write reach this program (no page cache in
front of its files), so that a file here can be the medium of a loop device:
a file system on that device reads what this program gives, past its first N
bytes zeros, as a counterfeit stick whose real capacity is smaller than it
says does.

Needs Debian's python3-fusepy (module fusepy) and libfuse2.
"""
import argparse
import errno
import os
import stat
import sys
import time

import fusepy

BLOCK = 4096


def blocks(size):
    return (size + BLOCK - 1) // BLOCK


class Node:
    def __init__(self, mode, ino):
        now = time.time()
        self.mode = mode
        self.ino = ino
        self.uid = os.getuid()
        self.gid = os.getgid()
        self.atime = self.mtime = self.ctime = now
        self.data = bytearray()
        self.children = {} if stat.S_ISDIR(mode) else None

    def used(self):
        return 1 if self.children is not None else blocks(len(self.data))


class Liar(fusepy.Operations):
    def __init__(self, capacity, true_bytes, max_file_size):
        self.capacity_blocks = capacity // BLOCK
        self.true_bytes = true_bytes  # what a read gives truly; zeros after it
        self.max_file_size = max_file_size
        self.next_ino = 2
        self.root = Node(stat.S_IFDIR | 0o755, 1)

    # -- the tree

    def _new(self, mode):
        self.next_ino += 1
        return Node(mode, self.next_ino)

    def _lookup(self, path):
        node = self.root
        for part in path.split('/'):
            if not part:
                continue
            if node.children is None or part not in node.children:
                raise fusepy.FuseOSError(errno.ENOENT)
            node = node.children[part]
        return node

    def _parent(self, path):
        head, name = path.rstrip('/').rsplit('/', 1)
        parent = self._lookup(head or '/')
        if parent.children is None:
            raise fusepy.FuseOSError(errno.ENOTDIR)
        return parent, name

    def _used_blocks(self, node=None):
        node = node or self.root
        total = node.used()
        for child in (node.children or {}).values():
            total += self._used_blocks(child)
        return total

    def _room(self, more_blocks):
        if self._used_blocks() + more_blocks > self.capacity_blocks:
            raise fusepy.FuseOSError(errno.ENOSPC)

    def _limit(self, length):
        if self.max_file_size is not None and length > self.max_file_size:
            raise fusepy.FuseOSError(errno.EFBIG)

    def _touch(self, node):
        node.mtime = node.ctime = time.time()

    # -- attributes and space

    def getattr(self, path, fh=None):
        n = self._lookup(path)
        size = BLOCK if n.children is not None else len(n.data)
        return {'st_mode': n.mode, 'st_ino': n.ino, 'st_nlink': 2 if n.children is not None else 1,
                'st_uid': n.uid, 'st_gid': n.gid, 'st_size': size,
                'st_blocks': n.used() * (BLOCK // 512), 'st_blksize': BLOCK,
                'st_atime': n.atime, 'st_mtime': n.mtime, 'st_ctime': n.ctime}

    def statfs(self, path):
        free = max(0, self.capacity_blocks - self._used_blocks())
        return {'f_bsize': BLOCK, 'f_frsize': BLOCK, 'f_blocks': self.capacity_blocks,
                'f_bfree': free, 'f_bavail': free, 'f_files': 100000,
                'f_ffree': 100000, 'f_favail': 100000, 'f_namemax': 255}

    def chmod(self, path, mode):
        n = self._lookup(path)
        n.mode = stat.S_IFMT(n.mode) | stat.S_IMODE(mode)
        n.ctime = time.time()

    def chown(self, path, uid, gid):
        n = self._lookup(path)
        if uid != -1 and uid != 0xFFFFFFFF:
            n.uid = uid
        if gid != -1 and gid != 0xFFFFFFFF:
            n.gid = gid
        n.ctime = time.time()

    def utimens(self, path, times=None):
        n = self._lookup(path)
        n.atime, n.mtime = times if times else (time.time(), time.time())
        n.ctime = time.time()

    # -- directories

    def readdir(self, path, fh):
        return ['.', '..'] + list(self._lookup(path).children)

    def mkdir(self, path, mode):
        parent, name = self._parent(path)
        if name in parent.children:
            raise fusepy.FuseOSError(errno.EEXIST)
        self._room(1)
        parent.children[name] = self._new(stat.S_IFDIR | stat.S_IMODE(mode))
        self._touch(parent)

    def rmdir(self, path):
        parent, name = self._parent(path)
        n = self._lookup(path)
        if n.children is None:
            raise fusepy.FuseOSError(errno.ENOTDIR)
        if n.children:
            raise fusepy.FuseOSError(errno.ENOTEMPTY)
        del parent.children[name]
        self._touch(parent)

    def unlink(self, path):
        parent, name = self._parent(path)
        if self._lookup(path).children is not None:
            raise fusepy.FuseOSError(errno.EISDIR)
        del parent.children[name]
        self._touch(parent)

    def rename(self, old, new):
        old_parent, old_name = self._parent(old)
        node = self._lookup(old)
        new_parent, new_name = self._parent(new)
        there = new_parent.children.get(new_name)
        if there is not None and there.children:
            raise fusepy.FuseOSError(errno.ENOTEMPTY)
        del old_parent.children[old_name]
        new_parent.children[new_name] = node
        node.ctime = time.time()
        self._touch(old_parent)
        self._touch(new_parent)

    # -- files

    def create(self, path, mode, fi=None):
        parent, name = self._parent(path)
        if name not in parent.children:
            parent.children[name] = self._new(stat.S_IFREG | stat.S_IMODE(mode))
            self._touch(parent)
        return 0

    def open(self, path, flags):
        n = self._lookup(path)
        if flags & os.O_TRUNC:
            n.data = bytearray()
        return 0

    def read(self, path, size, offset, fh):
        data = self._lookup(path).data
        end = min(len(data), offset + size)
        if offset >= end:
            return b''
        if self.true_bytes < 0:
            return bytes(data[offset:end])
        true_end = min(end, max(offset, self.true_bytes))
        return bytes(data[offset:true_end]) + bytes(end - true_end)

    def write(self, path, data, offset, fh):
        n = self._lookup(path)
        end = max(len(n.data), offset + len(data))
        self._limit(end)
        self._room(blocks(end) - blocks(len(n.data)))
        if offset > len(n.data):
            n.data.extend(bytes(offset - len(n.data)))
        n.data[offset:offset + len(data)] = data
        self._touch(n)
        return len(data)

    def truncate(self, path, length, fh=None):
        n = self._lookup(path)
        self._limit(length)
        if length > len(n.data):
            self._room(blocks(length) - blocks(len(n.data)))
            n.data.extend(bytes(length - len(n.data)))
        else:
            del n.data[length:]
        self._touch(n)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        return 0


def main():
    parser = argparse.ArgumentParser(description='a medium that reads back zeros past 64 KiB')
    parser.add_argument('--capacity', type=int, default=8 << 20)
    parser.add_argument('--true-bytes', type=int, default=64 * 1024)
    parser.add_argument('--max-file-size', type=int, default=None)
    parser.add_argument('--direct-io', action='store_true')
    parser.add_argument('mountpoint')
    args = parser.parse_args()
    options = {'direct_io': True} if args.direct_io else {}
    # latin-1 carries every byte of a name through unchanged.
    fusepy.FUSE(Liar(args.capacity, args.true_bytes, args.max_file_size), args.mountpoint,
                foreground=True, nothreads=True, use_ino=True, fsname='pako_liar',
                encoding='latin-1', **options)
    return 0


if __name__ == '__main__':
    sys.exit(main())
