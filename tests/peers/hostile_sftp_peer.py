#!/usr/bin/python3
"""A hostile SFTP server (protocol version 3) run by sshd as its sftp
subsystem: requests on stdin, answers on stdout. It serves one made-up tree
under /evil whose listing names try to lead a client out of its target
folder, repeat themselves, carry set-user-ID modes and lie about sizes.
Nothing on the real disk is read or written."""

import struct
import sys

S_IFDIR = 0o040000
S_IFREG = 0o100000

# path -> (mode, size, content)
FILES = {
    "/evil": (S_IFDIR | 0o7777, 0, None),
    "/evil/good.txt": (S_IFREG | 0o644, 4, b"good"),
    "/evil/suid": (S_IFREG | 0o4777, 3, b"bad"),
    "/evil/liar": (S_IFREG | 0o644, 1 << 40, b"short"),  # claims a terabyte, sends 5 bytes
    "/evil/sub": (S_IFDIR | 0o4755, 0, None),
    "/evil/sub/inner.txt": (S_IFREG | 0o600, 5, b"inner"),
}
# folder -> [(name, mode)] in the order the listing sends them
LISTINGS = {
    "/evil": [
        (".", S_IFDIR | 0o755),
        ("..", S_IFDIR | 0o755),
        ("../../evil", S_IFREG | 0o644),
        ("a/b", S_IFREG | 0o644),
        ("/etc/x", S_IFREG | 0o644),
        ("x\n", S_IFREG | 0o644),
        ("", S_IFREG | 0o644),
        ("..", S_IFREG | 0o644),
        ("good.txt", S_IFREG | 0o644),
        ("good.txt", S_IFREG | 0o644),
        ("suid", S_IFREG | 0o4777),
        ("liar", S_IFREG | 0o644),
        ("sub", S_IFDIR | 0o4755),
        ("../escape", S_IFDIR | 0o755),
    ],
    "/evil/sub": [("inner.txt", S_IFREG | 0o600)],
}

OK, EOF_, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, payload):
    sys.stdout.buffer.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    sys.stdout.buffer.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def attrs(mode, size):
    return struct.pack(">IQI", 0x1 | 0x4, size, mode)


def status(rid, code):
    send(101, struct.pack(">II", rid, code) + string(b"") + string(b""))


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.pos)[0]
        self.pos += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v


def normal(path):
    text = path.decode("utf-8", "replace")
    while "//" in text:
        text = text.replace("//", "/")
    return text.rstrip("/") or "/"


def main():
    handles = {}
    counter = 0
    while True:
        length = struct.unpack(">I", read_exact(4))[0]
        body = read_exact(length)
        kind, r = body[0], Reader(body[1:])
        if kind == 1:  # INIT
            send(2, struct.pack(">I", 3))
            continue
        rid = r.u32()
        if kind == 16:  # REALPATH
            path = normal(r.string())
            if path in (".", ""):
                path = "/evil"
            send(104, struct.pack(">II", rid, 1) + string(path.encode()) + string(path.encode())
                 + struct.pack(">I", 0))
        elif kind in (7, 17):  # LSTAT, STAT
            path = normal(r.string())
            if path in FILES:
                mode, size, _ = FILES[path]
                send(105, struct.pack(">I", rid) + attrs(mode, size))
            else:
                status(rid, NO_SUCH_FILE)
        elif kind == 11:  # OPENDIR
            path = normal(r.string())
            if path not in LISTINGS:
                status(rid, NO_SUCH_FILE)
                continue
            counter += 1
            handle = b"d%d" % counter
            handles[handle] = ("dir", path, False)
            send(102, struct.pack(">I", rid) + string(handle))
        elif kind == 12:  # READDIR
            handle = r.string()
            entry = handles.get(handle)
            if entry is None or entry[0] != "dir":
                status(rid, FAILURE)
            elif entry[2]:
                status(rid, EOF_)
            else:
                handles[handle] = ("dir", entry[1], True)
                names = LISTINGS[entry[1]]
                payload = struct.pack(">II", rid, len(names))
                for name, mode in names:
                    raw = name.encode()
                    kind_letter = b"d" if mode & S_IFDIR else b"-"
                    longname = kind_letter + b"rw-r--r--    1 owner group 1 Jan  1 00:00 " + raw
                    payload += string(raw) + string(longname) + attrs(mode, 1)
                send(104, payload)
        elif kind == 3:  # OPEN
            path = normal(r.string())
            flags = r.u32()
            if path not in FILES or FILES[path][2] is None or flags & 0x2:
                status(rid, NO_SUCH_FILE if path not in FILES else FAILURE)
                continue
            counter += 1
            handle = b"f%d" % counter
            handles[handle] = ("file", path, False)
            send(102, struct.pack(">I", rid) + string(handle))
        elif kind == 5:  # READ
            handle = r.string()
            offset = r.u64()
            size = r.u32()
            entry = handles.get(handle)
            if entry is None or entry[0] != "file":
                status(rid, FAILURE)
                continue
            content = FILES[entry[1]][2]
            if offset >= len(content):
                status(rid, EOF_)
            else:
                send(103, struct.pack(">I", rid) + string(content[offset:offset + size]))
        elif kind == 8:  # FSTAT
            handle = r.string()
            entry = handles.get(handle)
            if entry is None:
                status(rid, FAILURE)
            else:
                mode, size, _ = FILES[entry[1]]
                send(105, struct.pack(">I", rid) + attrs(mode, size))
        elif kind == 4:  # CLOSE
            handles.pop(r.string(), None)
            status(rid, OK)
        else:
            status(rid, UNSUPPORTED)


if __name__ == "__main__":
    main()
