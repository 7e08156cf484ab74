#!/usr/bin/env python3
"""Writes the seed inputs of the fork_tie, fork_server and monitor_tie
harnesses: framed messages in protobuf text form, encoded by protoc.

    fuzz/make_link_seeds.py    (from the source tree; needs protoc)
"""
import os
import struct
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO = os.path.join(ROOT, "proto")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def encode(file, type_name, text):
    return subprocess.run(
        ["protoc", "-I", PROTO, "--encode=" + type_name, os.path.join(PROTO, file)],
        input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def frame(body):
    return struct.pack("<I", len(body)) + body


def fork(text):
    return frame(encode("se_fork_ipc.proto", "se.ForkMessage", text))


def master(text):
    return frame(encode("se_fork_ipc.proto", "se.MasterMessage", text))


def configd(text):
    return frame(encode("configd_se_ipc.proto", "nv.Configd2SEMessage", text))


def write(harness, name, data):
    directory = os.path.join(CORPUS, harness)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


# fork_tie: byte 0 binds no job (0), a file scan (1), a boot scan (2) or a
# remote-engine call (3); with 4, bytes 1-2 give the length of the log bytes
# that follow.
NONE, FILE, BOOT, CALL, LOG = 0, 1, 2, 3, 4


def with_log(kind, log, messages=b""):
    return bytes([kind | LOG]) + struct.pack("<H", len(log)) + log + messages


INFO = fork('tag: SCAN_FILE_INFO scan_info { object: "/data/a" object: "/data/a//x.zip" }')
REPORT = 'scan_report { object: "/data/a" size: 12 }'
PARTED = 'parted_scan_report { object: "/data/a" level: 0 size: 12 }'
fork_tie = {
    "file-scan": bytes([FILE]) + INFO + fork("tag: SCAN_FILE_RESULT " + REPORT),
    "file-scan-goodbye": bytes([FILE]) + fork("tag: SCAN_FILE_RESULT goodbye: true " + REPORT),
    "boot-scan": bytes([BOOT]) + fork("tag: SCAN_BOOT_RESULT " + REPORT),
    "call-final": bytes([CALL]) + fork("tag: CALL_RESULT final: true call_result { return_value: 0 }"),
    "call-walk": bytes([CALL])
    + fork("tag: CALL_RESULT call_result { return_value: 16 }")
    + fork("tag: CALL_RESULT final: true call_result { return_value: 0 }"),
    "call-callback": bytes([CALL])
    + fork("tag: CALLBACK_REQUEST callback { read_file { file: 1 size: 4096 } }")
    + fork("tag: CALL_RESULT final: true call_result { return_value: 0 }"),
    "call-parted": bytes([CALL])
    + fork("tag: CALL_RESULT_PART " + PARTED + " " + PARTED)
    + fork("tag: CALL_RESULT final: true call_result { return_value: 0 "
           "scan_sparse_file_parted { " + PARTED + " } }"),
    "call-alarm": bytes([CALL])
    + fork("tag: CALL_RESULT goodbye: true call_result { return_value: 0 "
           "scan_sparse_file { " + REPORT + " } }"),
    "call-info": bytes([CALL]) + INFO,
    "no-job": bytes([NONE]) + INFO,
    "wrong-job": bytes([FILE]) + fork("tag: CALL_RESULT call_result { return_value: 0 }"),
    "no-report": bytes([FILE]) + fork("tag: SCAN_FILE_RESULT"),
    "unknown-tag": bytes([FILE]) + frame(b"\x08\x09"),
    "garbage": bytes([FILE]) + frame(b"\xff\xff\xff"),
    "empty-frame": bytes([FILE]) + b"\0\0\0\0",
    "huge-length": bytes([FILE]) + b"\xff\xff\xff\xff",
    "crash-dump": with_log(FILE, b"starting\nDump: BEGIN\nDump: RIP=0000\nDump: END\npartial"),
    "log-then-result": with_log(FILE, b"line\n", fork("tag: SCAN_FILE_RESULT " + REPORT)),
}

SCAN = 'tag: SCAN_FILE_REQUEST scan_file_request { path: "/data/a" info_interval_ms: 100 } ' \
       'client { uid: 1000 gid: 1000 groups: 4 }'
BOOT_SCAN = 'tag: SCAN_BOOT_REQUEST scan_boot_request { path: "/dev/sda" ' \
            'disks { dev_path: "/dev/sda" cylinders: 1024 heads: 255 sectors: 63 size: 16450560 } }'
ENVIRONMENT = 'environment { host_system: 4 shell_version: 1 os_type: 2 } ' \
              'callbacks { read_file: true open_file: true }'
SCAN_FILE_CALL = 'call { scan_file { cure: false heuristic_analysis: true path: "/data/a" size: 12 } }'
SPARSE = '{ id: "/tmp/p" orig_path: "/data/a" inode_info { size: 12 timestamp: 1 attributes: 0 } ' \
         'scan_options { scan_timeout_ms: 5 info_interval_ms: 10 } }'
CONFIG = 'tag: CONFIG_NOTIFICATION config { max_forks: 3 watchdog_interval: 500 buffered_io: true }'
CALLBACK_RESULT = 'tag: CALLBACK_RESULT callback_result { read_file { buf: "abcd" } return_value: 4 }'
# fork_server: byte 0 says what a started job does next: keeps running (0),
# finishes (1), dies (2).
RUNS, FINISHES, DIES = 0, 1, 2
fork_server = {
    "config": bytes([RUNS]) + master(CONFIG),
    "scan-then-scan": bytes([FINISHES]) + master(SCAN) + master(SCAN),
    "scan-while-scanning": bytes([RUNS]) + master(SCAN) + master(SCAN),
    "boot-scan": bytes([RUNS]) + master(BOOT_SCAN) + master(CONFIG),
    "call": bytes([RUNS]) + master("tag: CALL_REQUEST " + SCAN_FILE_CALL + " " + ENVIRONMENT)
    + master(CALLBACK_RESULT) + master("tag: CALL_REQUEST call { get_engine_version {} }"),
    "callback-twice": bytes([RUNS])
    + master("tag: CALL_REQUEST " + SCAN_FILE_CALL + " " + ENVIRONMENT)
    + master(CALLBACK_RESULT) + master(CALLBACK_RESULT),
    "sparse": bytes([FINISHES]) + master("tag: CALL_REQUEST call { scan_sparse_file " + SPARSE
                                         + " } " + ENVIRONMENT),
    "sparse-parted": bytes([RUNS]) + master("tag: CALL_REQUEST call { scan_sparse_file_parted "
                                            + SPARSE + " } " + ENVIRONMENT),
    "dying": bytes([DIES]) + master(SCAN) + master("tag: CALL_REQUEST " + SCAN_FILE_CALL)
    + master(SCAN),
    "callback-result-idle": bytes([RUNS]) + master(CALLBACK_RESULT),
    "scan-without-request": bytes([RUNS]) + master("tag: SCAN_FILE_REQUEST"),
    "unknown-tag": bytes([RUNS]) + frame(b"\x08\x09"),
    "garbage": bytes([RUNS]) + frame(b"\xff\xff\xff"),
    "empty-frame": bytes([RUNS]) + b"\0\0\0\0",
}

RESPONSE = 'tag: GET_CONFIG_RESPONSE config_revision: %d config { max_forks: 2 ' \
           'watchdog_interval: 1000 log_level: 3 actual_log { type: STDERR } }'
monitor_tie = {
    "response": configd(RESPONSE % 1),
    "two-revisions": configd(RESPONSE % 1) + configd(RESPONSE % 1) + configd(RESPONSE % 2),
    "no-revision": configd("tag: GET_CONFIG_RESPONSE config { max_forks: 2 }"),
    "no-config": configd("tag: GET_CONFIG_RESPONSE config_revision: 3"),
    "refused": configd('tag: GET_CONFIG_RESPONSE config_revision: 4 '
                       'config { core_engine_path: "/nowhere/libengine.so" }'),
    "unknown-tag": frame(b"\x08\x02"),
    "garbage": frame(b"\xff\xff\xff"),
    "empty-frame": b"\0\0\0\0",
    "huge-length": b"\xff\xff\xff\x7f",
    "closed": b"",
}

for harness, seeds in (("fork_tie", fork_tie), ("fork_server", fork_server),
                       ("monitor_tie", monitor_tie)):
    for name, data in seeds.items():
        write(harness, name, data)
