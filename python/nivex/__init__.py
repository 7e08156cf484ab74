"""Client for the nivex-se scanning daemon.

    from nivex import Client
    with Client() as client:                 # /run/nivex-se/nivex-se.sock
        report = client.scan("/srv/upload/file.zip")
        for path, report in client.scan_many(paths):
            ...
        print(client.info().core_engine_version)

Reports are ``nivex.schema.scan_report_pb2.ScanReport`` and the information
``nivex.schema.se_appinfo_pb2.SEAppInfo``, the daemon's own messages.
"""

from .client import (DEFAULT_SOCKET, Client, ConnectionLost, DaemonUnavailable,
                     NivexError, ProtocolError, findings)

__all__ = ["DEFAULT_SOCKET", "Client", "ConnectionLost", "DaemonUnavailable", "NivexError",
           "ProtocolError", "findings"]
