"""Target strings: one text that names a board's server and how to reach it.

    spawn:CMD               a child process (``spawn:kxshell --serve``)
    tcp:HOST:PORT           kxshell --listen
    serial:DEV[@BAUD]       a serial console: a device, or a pyserial URL
                            (serial:rfc2217://HOST:PORT?ign_set_control@115200)

The command line, the pytest plugin and Client.open() all read them here.
"""

from __future__ import annotations

from typing import NamedTuple

from .transport import SocketTransport, SpawnTransport, open_serial

USAGE = "spawn:CMD, tcp:HOST:PORT or serial:DEV[@BAUD]"


class Target(NamedTuple):
    kind: str      #: "spawn", "tcp" or "serial"
    address: str   #: the command, HOST:PORT, or the device or URL
    baud: int = 115200

    @property
    def on_console(self) -> bool:
        """A console's server outlives its clients: they ask for a greeting
        (H) and leave the session open when they close."""
        return self.kind == "serial"


def parse(target: str) -> Target:
    """Reads a target string; ValueError when it is none of the three forms."""
    kind, _, rest = target.partition(":")
    if kind == "spawn" and rest.strip():
        return Target(kind, rest)
    if kind == "tcp" and rest:
        host, _, port = rest.rpartition(":")
        if host and port.isdigit():
            return Target(kind, rest)
    if kind == "serial" and rest:
        dev, at, baud = rest.rpartition("@")
        if at and baud.isdigit() and dev:
            return Target(kind, dev, int(baud))
        return Target(kind, rest)
    raise ValueError(f"target {target!r}: expected {USAGE}")


def connect(target: Target, timeout: float = 10.0):
    """Opens the transport a target names (TransportError when it cannot)."""
    if target.kind == "spawn":
        return SpawnTransport(target.address)
    if target.kind == "tcp":
        host, _, port = target.address.rpartition(":")
        return SocketTransport.connect(host.strip("[]"), int(port), timeout)
    return open_serial(target.address, target.baud, timeout)
