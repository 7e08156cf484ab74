#!/usr/bin/env python3
"""Deterministic inputs of the side-by-side benchmark (bench/compare/run).

  gen.py sigs SEED COUNT... OUTDIR      sigs-COUNT.ndb and sigs-COUNT.hs for each COUNT
  gen.py random SEED MIB OUT            random bytes
  gen.py text MIB OUT                   licences and manual pages, repeated to the size
  gen.py real MIB OUTDIR OUT            files of /usr/bin and /usr/lib copied into OUTDIR,
                                        and concatenated into OUT
  gen.py plant SEED NDB CORPUS COPIES PREFIX
                                        PREFIX.K (K < COPIES): copies of CORPUS with the
                                        signatures of NDB planted, PREFIX.K.expect their names
  gen.py smallfiles SEED COUNT OUTDIR   COUNT random files of 1 to 16 KiB

Every set is a prefix of one stream of signatures, so 1k is in 10k is in 100k:
the same seed gives the same bytes on every machine. The .ndb is what our
engine (through nivex-vdb) and ClamAV load; the .hs lines are the same
patterns for Hyperscan, "ID:REGEX" with ID the signature's number.
"""

import gzip
import os
import random
import shutil
import sys

CHUNK = 256 * 1024  # the engine's read chunk: plants straddle its edges


def signature_stream(seed, count):
    """(hex, regex) pairs: 8 to 40 random bytes, about 5 % with a `??` byte
    and 5 % with a bounded gap `{0-16}`, both in the middle."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        length = rng.randint(8, 40)
        special = rng.random()
        hexs, regex = [], []
        for j in range(length):
            if j == length // 2:
                if special < 0.05:
                    hexs.append("??")
                    regex.append(".")
                elif special < 0.10:
                    hexs.append("{0-16}")
                    regex.append(".{0,16}")
            b = rng.randrange(256)
            hexs.append("%02x" % b)
            regex.append("\\x%02x" % b)
        out.append(("".join(hexs), "".join(regex)))
    return out


def name(i):
    return "Cmp.Sig.%d" % i


def cmd_sigs(seed, counts, outdir):
    stream = signature_stream(seed, max(counts))
    for n in counts:
        with open(os.path.join(outdir, "sigs-%d.ndb" % n), "w") as ndb, \
                open(os.path.join(outdir, "sigs-%d.hs" % n), "w") as hs:
            for i, (hexs, regex) in enumerate(stream[:n]):
                ndb.write("%s:0:*:%s\n" % (name(i), hexs))
                hs.write("%d:%s\n" % (i, regex))


def cmd_random(seed, mib, out):
    rng = random.Random(seed)
    with open(out, "wb") as f:
        for _ in range(mib):
            f.write(rng.randbytes(1 << 20))


# Corpora are written in whole pieces of 1 MiB, as the random one is. The page
# cache keeps a file in folios no larger than the aligned writes that made it:
# the text corpus, written as it was gathered, file by file (or in pieces of
# 1 MiB that straddle them), read back through the host at two thirds the
# speed of the same bytes written so (10 000 signatures: 2 000 against 2 900
# MB/s; read() alone 3 300 against 6 800), which the host's figures carried
# and Hyperscan's and the matcher's, on memory, did not.
WRITE_PIECE = 1 << 20


class Pieces:
    """A file written in pieces of exactly WRITE_PIECE bytes, the last one short."""

    def __init__(self, path):
        self.f = open(path, "wb", buffering=0)
        self.held = bytearray()

    def write(self, data):
        self.held += data
        if len(self.held) >= WRITE_PIECE:
            whole = len(self.held) - len(self.held) % WRITE_PIECE
            self._out(bytes(self.held[:whole]))
            del self.held[:whole]

    def _out(self, data):
        view = memoryview(data)
        while view:
            view = view[self.f.write(view):]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self._out(self.held)
        finally:
            self.f.close()


def fill(out, size, sources):
    """Writes the byte strings that sources yields to out, over and over, until size."""
    written = 0
    with Pieces(out) as f:
        while written < size:
            before = written
            for data in sources():
                data = data[:size - written]
                f.write(data)
                written += len(data)
                if written >= size:
                    return
            if written == before:
                sys.exit("gen.py: no input for " + out)


def text_sources():
    roots = ["/usr/share/common-licenses"]
    man = "/usr/share/man"
    if os.path.isdir(man):
        # English sections first, then the translations.
        dirs = sorted(os.listdir(man), key=lambda d: (not d.startswith("man"), d))
        roots += [os.path.join(man, d) for d in dirs]
    for root in roots:
        for path in sorted_files(root):
            try:
                with open(path, "rb") as f:
                    data = f.read()
                if path.endswith(".gz"):
                    data = gzip.decompress(data)
            except (OSError, EOFError, gzip.BadGzipFile):
                continue
            yield data


def sorted_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            path = os.path.join(dirpath, f)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def cmd_text(mib, out):
    fill(out, mib << 20, text_sources)


def cmd_real(mib, outdir, out):
    """Half from /usr/bin, half from /usr/lib, whole files in name order,
    repeated when the machine has too few."""
    size = mib << 20
    os.makedirs(outdir, exist_ok=True)
    picked = []
    for root, share in (("/usr/bin", size // 2), ("/usr/lib", size - size // 2)):
        total = 0
        while total < share:
            before = total
            for path in sorted_files(root):
                if total >= share:
                    break
                try:
                    n = os.path.getsize(path)
                    if n == 0 or not os.access(path, os.R_OK):
                        continue
                except OSError:
                    continue
                picked.append(path)
                total += n
            if total == before:
                break
    with Pieces(out) as cat:
        for k, path in enumerate(picked):
            target = os.path.join(outdir, "%06d-%s" % (k, os.path.basename(path)))
            shutil.copyfile(path, target)
            with open(target, "rb") as f:
                shutil.copyfileobj(f, cat)


def concrete(hexs, rng):
    """Bytes that match the ClamAV hex pattern: a random byte for `??`, a gap
    of random length and bytes for `{0-16}`."""
    out = bytearray()
    i = 0
    while i < len(hexs):
        if hexs.startswith("??", i):
            out.append(rng.randrange(256))
            i += 2
        elif hexs[i] == "{":
            end = hexs.index("}", i)
            lo, hi = (int(x) for x in hexs[i + 1:end].split("-"))
            out += bytes(rng.randrange(256) for _ in range(rng.randint(lo, hi)))
            i = end + 1
        else:
            out.append(int(hexs[i:i + 2], 16))
            i += 2
    return bytes(out)


def cmd_plant(seed, ndb, corpus, copies, prefix):
    """Plants 100 signatures drawn from NDB, spread over COPIES copies (our
    engine reports at most 32 findings per object): in every copy one at
    offset 0, one ending at the end, up to eight straddling 256 KiB edges (the
    edge at a different byte of each), the rest at random places."""
    rng = random.Random(seed)
    with open(ndb) as f:
        sigs = [line.rstrip("\n").split(":") for line in f if line.strip()]
    chosen = rng.sample(range(len(sigs)), 100)
    size = os.path.getsize(corpus)
    per_copy = [chosen[k::copies] for k in range(copies)]
    for k, group in enumerate(per_copy):
        path = "%s.%d" % (prefix, k)
        shutil.copyfile(corpus, path)
        taken = []  # [start, end) already used

        def free(at, n):
            return at >= 0 and at + n <= size and all(at + n <= s or at >= e for s, e in taken)

        edges = list(range(CHUNK, size - 64, CHUNK))
        rng.shuffle(edges)
        with open(path, "r+b") as f, open(path + ".expect", "w") as expect:
            for j, index in enumerate(group):
                data = concrete(sigs[index][3], rng)
                n = len(data)
                if j == 0:
                    at = 0
                elif j == 1:
                    at = size - n
                elif j < 10 and edges:
                    edge = edges.pop()
                    at = edge - rng.randint(1, n - 1)
                else:
                    at = -1
                while not free(at, n):
                    at = rng.randrange(0, size - n)
                taken.append((at, at + n))
                f.seek(at)
                f.write(data)
                expect.write("%s %d %d\n" % (sigs[index][0], index, at))


def cmd_smallfiles(seed, count, outdir):
    rng = random.Random(seed)
    for i in range(count):
        sub = os.path.join(outdir, "d%02d" % (i % 50))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 16 * 1024)))


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "sigs":
        cmd_sigs(int(args[0]), [int(a) for a in args[1:-1]], args[-1])
    elif cmd == "random":
        cmd_random(int(args[0]), int(args[1]), args[2])
    elif cmd == "text":
        cmd_text(int(args[0]), args[1])
    elif cmd == "real":
        cmd_real(int(args[0]), args[1], args[2])
    elif cmd == "plant":
        cmd_plant(int(args[0]), args[1], args[2], int(args[3]), args[4])
    elif cmd == "smallfiles":
        cmd_smallfiles(int(args[0]), int(args[1]), args[2])
    else:
        sys.exit("gen.py: unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
