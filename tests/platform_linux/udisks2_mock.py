# SPDX-License-Identifier: GPL-3.0-or-later
'''udisks2 as python-dbusmock plays it for the Linux backend's tests

The Manager (Version, ResolveDevice) and one block object per device node named in the
parameters, with the calls the backend makes: Block.Rescan, Block.OpenDevice and
Filesystem.Unmount. Parameters (JSON):
  devices: the device nodes ("/dev/sdb", "/dev/sdb1", ...)
  mountinfo: a mountinfo file; Unmount takes the node's lines out of it, as the kernel would

OpenDevice hands out the write end of a pipe and keeps the read end, so the mock sees when the
caller has closed every copy: the Mock interface's HeldNodes lists the nodes still held open.
Every call is in the Mock interface's call log of its object (GetMethodCalls).
'''

import os
import select

import dbus
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2/Manager'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True

BLOCK_IFACE = 'org.freedesktop.UDisks2.Block'
FILESYSTEM_IFACE = 'org.freedesktop.UDisks2.Filesystem'

# node -> read ends of the pipes handed out for it
HELD = {}
MOUNTINFO = [None]


def block_path(node):
    return '/org/freedesktop/UDisks2/block_devices/' + os.path.basename(node)


def resolve_device(_self, devspec, _options):
    path = block_path(str(devspec.get('path', '')))
    return dbus.Array([dbus.ObjectPath(path)] if path in mockobject.objects else [],
                      signature='o')


def make_open_device(node):
    def open_device(_self, mode, options):
        flags = int(options.get('flags', 0))
        if mode != 'r' or not flags & os.O_EXCL:
            raise dbus.exceptions.DBusException('expected a read-only exclusive open',
                                                name='org.freedesktop.UDisks2.Error.Failed')
        read_end, write_end = os.pipe()
        HELD.setdefault(node, []).append(read_end)
        handed = dbus.types.UnixFd(write_end)  # a copy of its own
        os.close(write_end)
        return handed
    return open_device


def make_unmount(node):
    def unmount(_self, _options):
        if MOUNTINFO[0]:
            with open(MOUNTINFO[0], encoding='utf-8') as f:
                lines = [line for line in f if (' - ' not in line or
                                                line.split(' - ')[1].split()[1] != node)]
            with open(MOUNTINFO[0], 'w', encoding='utf-8') as f:
                f.writelines(lines)
    return unmount


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Version': '2.9.4'}, signature='sv'))
    mock.AddMethod(MAIN_IFACE, 'ResolveDevice', 'a{sv}a{sv}', 'ao', resolve_device)
    MOUNTINFO[0] = parameters.get('mountinfo')
    for node in parameters.get('devices', []):
        path = block_path(node)
        mock.AddObject(path, BLOCK_IFACE,
                       {'Device': dbus.ByteArray(node.encode() + b'\0'), 'HintAuto': True}, [])
        block = mockobject.objects[path]
        block.AddMethod(BLOCK_IFACE, 'Rescan', 'a{sv}', '', '')
        block.AddMethod(BLOCK_IFACE, 'OpenDevice', 'sa{sv}', 'h', make_open_device(node))
        block.AddMethod(FILESYSTEM_IFACE, 'Unmount', 'a{sv}', '', make_unmount(node))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def HeldNodes(_self):
    '''The nodes of which a descriptor handed out is still open somewhere.'''
    held = []
    for node, read_ends in HELD.items():
        poller = select.poll()
        for fd in read_ends:
            poller.register(fd, select.POLLHUP)
        hung_up = {fd for fd, _ in poller.poll(0)}
        if any(fd not in hung_up for fd in read_ends):
            held.append(node)
    return dbus.Array(sorted(held), signature='s')
