"""An independent reader of stint files (".rec"), for cross-checking the C++
store. Written from the format's tables only: magic "KVOREC01", a u32 header
length, the header, "BLK1" sample blocks up to FilesAt, then the attached-file
records. All numbers little-endian."""

import struct

MAGIC = b"KVOREC01"
MAX_HEADER = 1 << 20
MAX_ATTACHED = 1 << 30
# type code -> (struct format, size)
TYPES = {1: ("B", 1), 2: ("i", 4), 3: ("q", 8), 4: ("f", 4), 5: ("d", 8)}


class RecError(Exception):
    pass


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise RecError("bad header: unexpected EOF")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def get(self, fmt):
        size = struct.calcsize("<" + fmt)
        return struct.unpack("<" + fmt, self.take(size))[0]

    def text(self):
        return self.take(self.get("H"))


def read_header(data):
    if len(data) < 12:
        raise RecError("no header")
    if data[:8] != MAGIC:
        raise RecError("not a recording")
    (header_len,) = struct.unpack_from("<I", data, 8)
    if header_len > MAX_HEADER:
        raise RecError("header too long")
    if 12 + header_len > len(data):
        raise RecError("short header")
    c = _Cursor(data[12:12 + header_len])
    version = c.get("H") if header_len >= 2 else 0
    if not 1 <= version <= 3:
        raise RecError("format version %d" % version)
    h = {"version": version}
    h["start"] = c.get("d")
    h["end"] = c.get("d")
    h["files"] = c.get("I")
    h["filesAt"] = c.get("q")
    h["sim"] = c.text().decode()
    h["sessionKey"] = c.text().decode()
    h["sessionNum"] = c.get("i")
    h["carId"] = c.get("i")
    h["trackId"] = c.get("i")
    h["carName"] = c.text()
    h["trackName"] = c.text()
    h["source"] = c.text().decode()
    h["recordedBy"] = c.text().decode()
    h["uploadAllowed"] = c.get("B") != 0
    h["recordedAt"] = c.get("q")
    h["simDate"] = c.get("q")
    if version == 3:
        h["weather"] = [c.get("i"), c.get("B"), c.get("B"), c.get("i"),
                        c.get("f"), c.get("f"), c.get("f"), c.get("f"), c.get("f"), c.get("i")]
    else:
        c.take(30)
        nan = float("nan")
        h["weather"] = [0, 0, 0, 0, nan, nan, nan, nan, nan, 0]
    channels = []
    for _ in range(c.get("H")):
        name = c.text().decode()
        code = c.get("B")
        if code not in TYPES:
            raise RecError("channel %r of unknown type %d" % (name, code))
        channels.append((name, code))
    h["channels"] = channels
    constants = {}
    if version >= 2:
        for _ in range(c.get("H")):
            name = c.text().decode()
            constants[name] = c.get("d")
    h["constants"] = constants
    h["dataAt"] = 12 + header_len
    if h["filesAt"] < h["dataAt"]:
        raise RecError("unfinished")
    return h


def read_blocks(data, h):
    """The samples: (times, {channel: values}) and the block counts."""
    pos = h["dataAt"]
    times = []
    values = {name: [] for name, _ in h["channels"]}
    counts = []
    while pos < h["filesAt"]:
        if pos + 16 > len(data):
            raise RecError("block at byte %d: %s" % (pos, "EOF" if pos >= len(data) else "unexpected EOF"))
        if data[pos:pos + 4] != b"BLK1":
            raise RecError("damaged at byte %d" % pos)
        (count,) = struct.unpack_from("<I", data, pos + 4)
        if not 1 <= count <= 65536:
            raise RecError("damaged block at byte %d" % pos)
        size = 8 + 8 * count + sum(count * TYPES[code][1] for _, code in h["channels"])
        if pos + size > h["filesAt"]:
            raise RecError("block at byte %d runs past the samples" % pos)
        if pos + size > len(data):
            raise RecError("block at byte %d: unexpected EOF" % pos)
        times.extend(struct.unpack_from("<%dd" % count, data, pos + 8))
        at = pos + 8 + 8 * count
        for name, code in h["channels"]:
            fmt, width = TYPES[code]
            column = struct.unpack_from("<%d%s" % (count, fmt), data, at)
            if code == 1:
                column = [1 if v else 0 for v in column]
            values[name].extend(float(v) for v in column)
            at += count * width
        counts.append(count)
        pos += size
    return times, values, counts


def read_files(data, h):
    files = []
    pos = h["filesAt"]

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise RecError("attached file %d: unexpected EOF" % len(files))
        out = data[pos:pos + n]
        pos += n
        return out

    for _ in range(h["files"]):
        ftype, compression = struct.unpack("<HH", take(4))
        name = take(struct.unpack("<H", take(2))[0])
        display = take(struct.unpack("<H", take(2))[0])
        n = struct.unpack("<I", take(4))[0]
        if n > MAX_ATTACHED:
            raise RecError("file too big")
        setup = take(n)
        n = struct.unpack("<I", take(4))[0]
        if n > MAX_ATTACHED:
            raise RecError("file too big")
        files.append({"type": ftype, "compression": compression, "name": name, "displayName": display,
                      "setupData": setup, "data": take(n)})
    return files


def read_file(path):
    with open(path, "rb") as f:
        data = f.read()
    h = read_header(data)
    times, values, counts = read_blocks(data, h)
    return h, times, values, counts, read_files(data, h)
