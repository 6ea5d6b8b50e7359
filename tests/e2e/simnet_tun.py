"""A point-to-point tunnel interface (tun0) between two network namespaces.

simnet_tun.py PID_A PID_B READY_FILE

Opens a tun device in the network namespace of each process and copies the
packets between the two, so each side sees a tunnel interface (type "none",
point-to-point, no ARP) like a VPN's. Runs until it is killed; the devices
vanish with it. Standard library only.
"""

import ctypes
import fcntl
import os
import selectors
import struct
import sys

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(pid):
    fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns: " + os.strerror(err))
    finally:
        os.close(fd)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def main():
    pid_a, pid_b, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    enter_netns(pid_a)
    fd_a = open_tun("tun0")
    enter_netns(pid_b)
    fd_b = open_tun("tun0")
    libc.setns(home, CLONE_NEWNET)
    os.close(home)
    with open(ready, "w"):
        pass
    sel = selectors.DefaultSelector()
    sel.register(fd_a, selectors.EVENT_READ, fd_b)
    sel.register(fd_b, selectors.EVENT_READ, fd_a)
    while True:
        for key, _ in sel.select():
            for _ in range(64):
                try:
                    packet = os.read(key.fd, 65535)
                except BlockingIOError:
                    break
                except OSError:
                    break   # the interface is down: drop, as a wire would
                try:
                    os.write(key.data, packet)
                except OSError:
                    pass


if __name__ == "__main__":
    main()
