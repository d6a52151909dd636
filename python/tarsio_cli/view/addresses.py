"""The IPv4 addresses of this machine's interfaces other than loopback: where
other machines reach a page served on every address (Linux's SIOCGIFADDR)."""

import fcntl
import ipaddress
import socket
import struct

SIOCGIFADDR = 0x8915  # linux/sockios.h
IFNAMSIZ = 16


def _address_of(probe, interface):
    request = struct.pack("256s", interface.encode()[:IFNAMSIZ - 1])
    try:
        answer = fcntl.ioctl(probe.fileno(), SIOCGIFADDR, request)
    except OSError:
        return None  # an interface without an IPv4 address, or one that went away
    return socket.inet_ntoa(answer[20:24])  # the sockaddr_in's address, after ifr_name and the family and port


def interface_addresses():
    """Sorted; empty where the interfaces cannot be listed."""
    try:
        names = [name for _, name in socket.if_nameindex()]
    except OSError:
        return []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        found = {_address_of(probe, name) for name in names}
    return sorted(a for a in found if a is not None and not ipaddress.ip_address(a).is_loopback)
