"""The Python client against the real daemon, engine and bundled bases.

    NIVEX_BUILD_DIR=build PYTHONPATH=build/python python3 python/tests/test_client.py
"""

import os
import sys

try:
    import google.protobuf  # noqa: F401  python3-protobuf
except ImportError:
    print("python3-protobuf missing: skipped")
    sys.exit(77)

import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import nivex
from nivex.schema import scan_report_pb2

BUILD = os.environ["NIVEX_BUILD_DIR"]
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-"
         b"TEST-FILE!$H+H*")


class DaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nivex-py.")
        cls.socket = os.path.join(cls.dir, "se.sock")
        engine = os.path.join(BUILD, "engine", "nivex64.dll")
        if not os.path.exists(engine):
            engine = os.path.join(BUILD, "engine", "libnivexengine.so")
        cls.log = open(os.path.join(cls.dir, "daemon.log"), "w+b")
        cls.daemon = subprocess.Popen(
            [os.path.join(BUILD, "src", "frame", "nivex-se"), cls.socket,
             "--CoreEnginePath", engine, "--VirusBaseDir", os.path.join(BUILD, "bases"),
             "--TempDir", cls.dir, "--MaxForks", "2"],
            stdin=subprocess.DEVNULL, stderr=cls.log)
        deadline = time.monotonic() + 60  # a watchdog, not a pace: the loop ends on the socket
        while not os.path.exists(cls.socket):
            if cls.daemon.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("the daemon did not start")
            time.sleep(0.05)
        samples = os.path.join(cls.dir, "samples")
        os.mkdir(samples)
        cls.clean = os.path.join(samples, "clean.txt")
        cls.eicar = os.path.join(samples, "eicar.com")
        cls.nested = os.path.join(samples, "nested.zip")
        with open(cls.clean, "wb") as f:
            f.write(b"nothing to see here\n")
        with open(cls.eicar, "wb") as f:
            f.write(EICAR)
        inner = os.path.join(cls.dir, "inner.zip")
        with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("docs/eicar.com", EICAR)
        with zipfile.ZipFile(cls.nested, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(inner, "inner.zip")
            z.writestr("readme.txt", b"clean\n")

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.poll() is None:
            cls.daemon.terminate()
            cls.daemon.wait(30)
        cls.log.close()
        shutil.rmtree(cls.dir)

    def client(self):
        c = nivex.Client(self.socket, timeout=60)
        self.addCleanup(c.close)
        return c

    def test_scan_clean_infected_nested_and_missing(self):
        c = self.client()
        clean = c.scan(self.clean)
        self.assertEqual(os.fsdecode(clean.object), self.clean)
        self.assertEqual(list(nivex.findings(clean)), [])
        self.assertFalse(clean.HasField("error"))

        self.assertEqual(list(nivex.findings(c.scan(self.eicar))),
                         [(self.eicar, "EICAR-Test-File")])

        self.assertEqual(list(nivex.findings(c.scan(self.nested))),
                         [(self.nested + "//inner.zip//docs/eicar.com", "EICAR-Test-File")])

        missing = c.scan(os.path.join(self.dir, "no-such-file"))
        self.assertEqual(missing.error, scan_report_pb2.SE_FILE_NOT_FOUND)

    def test_relative_paths_and_options(self):
        c = self.client()
        os.chdir(os.path.dirname(self.eicar))
        report = c.scan("eicar.com", priority="high", heuristic_analysis=False,
                        archive_max_level=0)
        self.assertEqual(os.fsdecode(report.object), self.eicar)
        self.assertEqual(len(report.virus), 1)
        with self.assertRaises(TypeError):
            c.scan(self.clean, no_such_option=True)
        with self.assertRaises(ValueError):
            c.scan(self.clean, priority="urgent")

    def test_scan_many_keeps_requests_in_flight(self):
        c = self.client()
        paths = [self.clean, self.eicar, self.nested] * 10
        results = list(c.scan_many(paths, jobs=6))
        self.assertEqual(sorted(p for p, _ in results), sorted(paths))
        infected = sum(1 for _, r in results if list(nivex.findings(r)))
        self.assertEqual(infected, 20)

    def test_info_after_the_bases_loaded(self):
        info = self.client().info()
        self.assertEqual(info.max_forks, 2)
        self.assertTrue(info.core_engine_version)
        self.assertEqual(sorted(os.path.basename(b.path) for b in info.virus_base),
                         ["imported.vdb", "nivex-test.vdb"])
        # The bundled bases carry the date of their sources.
        self.assertGreater(info.base_stamp, 0)

    def test_connection_errors_are_typed(self):
        with self.assertRaises(nivex.DaemonUnavailable):
            nivex.Client(os.path.join(self.dir, "absent.sock"))


if __name__ == "__main__":
    unittest.main()
