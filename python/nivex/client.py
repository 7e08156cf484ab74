"""The daemon's client protocol over its Unix stream socket.

Every message is a 4-byte little-endian body length (1 to 64 MiB) followed by
a serialised ``se.ClientMessage`` (to the daemon) or ``se.ServerMessage``
(from it). Scan requests carry a serial that their result repeats, so several
can be in flight on one connection.
"""

import os
import socket as _socket
import struct

from .schema import se_client_ipc_pb2 as _ipc

DEFAULT_SOCKET = os.environ.get("NIVEX_SOCKET") or "/run/nivex-se/nivex-se.sock"
MAX_MESSAGE = 64 * 1024 * 1024

_PRIORITIES = {"high": _ipc.HIGH, "medium": _ipc.MEDIUM, "low": _ipc.LOW}
_REQUEST_FIELDS = frozenset(
    f.name for f in _ipc.ScanFileRequest.DESCRIPTOR.fields if f.name != "path")


class NivexError(Exception):
    """Anything that kept a request from being answered."""


class DaemonUnavailable(NivexError):
    """No daemon answered on the socket."""


class ConnectionLost(NivexError):
    """The daemon closed the connection before answering."""


class ProtocolError(NivexError):
    """The daemon sent something this client cannot read."""


def findings(report, prefix=""):
    """(object path, virus name) pairs of a report and its nested items,
    nested objects joined with '//' as nivex-scan prints them. Object names
    are bytes on the wire; they become str as file names do (os.fsdecode)."""
    name = os.fsdecode(report.object)
    here = prefix + "//" + name if prefix else name
    for virus in report.virus:
        yield here, virus.name
    for item in report.item:
        yield from findings(item, here)


class Client:
    """One connection to the daemon. Not thread-safe: one thread at a time."""

    def __init__(self, socket=None, timeout=None):
        self.path = socket or DEFAULT_SOCKET
        self._sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(self.path)
        except OSError as e:
            self._sock.close()
            raise DaemonUnavailable(f"{self.path}: {e.strerror or e}") from e
        self._serial = 0
        self._buffer = b""

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def scan(self, path, **options):
        """Scans one file; returns its ScanReport. A file the daemon could not
        scan is not an exception: the report's ``error`` says why."""
        for _, report in self.scan_many([path], jobs=1, **options):
            return report

    def scan_many(self, paths, jobs=8, **options):
        """Scans every path with up to ``jobs`` requests in flight; yields
        (path, ScanReport) in the order the results arrive."""
        if jobs < 1:
            raise ValueError("jobs must be at least 1")
        template = self._template(options)
        pending = iter(paths)
        in_flight = {}
        exhausted = False
        while True:
            while not exhausted and len(in_flight) < jobs:
                path = next(pending, None)
                if path is None:
                    exhausted = True
                    break
                in_flight[self._send_scan(template, path)] = path
            if not in_flight:
                return
            message = self._receive()
            if (message.tag == _ipc.ServerMessage.SCAN_FILE_RESULT
                    and message.serial in in_flight):
                if not message.HasField("scan_report"):
                    raise ProtocolError("scan result without a report")
                yield in_flight.pop(message.serial), message.scan_report
            # Progress and information notifications are not asked for here.

    def info(self):
        """The daemon's SEAppInfo once its bases are loaded: engine, bases,
        fingerprints, max_forks."""
        self._send(_ipc.ClientMessage(tag=_ipc.ClientMessage.SUBSCRIBE_INFO))
        while True:
            message = self._receive()
            # Until the bases are loaded the information holds the engine only.
            if (message.tag == _ipc.ServerMessage.INFO_NOTIFICATION
                    and message.info.HasField("core_fingerprint")):
                self._send(_ipc.ClientMessage(tag=_ipc.ClientMessage.UNSUBSCRIBE_INFO))
                return message.info

    def _template(self, options):
        priority = options.pop("priority", "medium")
        if priority not in _PRIORITIES:
            raise ValueError("priority must be high, medium or low")
        unknown = set(options) - _REQUEST_FIELDS
        if unknown:
            raise TypeError("unknown scan options: " + ", ".join(sorted(unknown)))
        return _PRIORITIES[priority], options

    def _send_scan(self, template, path):
        priority, options = template
        # The daemon takes absolute paths only, and opens them with our rights.
        request = _ipc.ScanFileRequest(path=os.path.abspath(os.fsdecode(path)), **options)
        self._serial = self._serial % 0xFFFFFFFF + 1
        self._send(_ipc.ClientMessage(tag=_ipc.ClientMessage.SCAN_FILE_REQUEST,
                                      serial=self._serial, priority=priority,
                                      scan_file_request=request))
        return self._serial

    def _send(self, message):
        body = message.SerializeToString()
        try:
            self._sock.sendall(struct.pack("<I", len(body)) + body)
        except OSError as e:
            raise ConnectionLost(f"{self.path}: {e.strerror or e}") from e

    def _read(self, size):
        while len(self._buffer) < size:
            try:
                chunk = self._sock.recv(max(size - len(self._buffer), 65536))
            except OSError as e:
                raise ConnectionLost(f"{self.path}: {e.strerror or e}") from e
            if not chunk:
                raise ConnectionLost(f"{self.path}: connection closed by the daemon")
            self._buffer += chunk
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        return data

    def _receive(self):
        (size,) = struct.unpack("<I", self._read(4))
        if not 1 <= size <= MAX_MESSAGE:
            raise ProtocolError(f"message size {size} out of range")
        message = _ipc.ServerMessage()
        try:
            message.ParseFromString(self._read(size))
        except Exception as e:  # the protobuf runtime's DecodeError
            raise ProtocolError(f"unreadable message: {e}") from e
        return message
