"""A loopback stand-in for the data server, enough for the real widgets to run:
answers hello, gives every subscribe a subscription of its own and streams
frames for it (a fixed, plausible value per channel) until the socket closes,
and answers any other request with an error."""

import base64
import hashlib
import json
import socket
import struct
import threading

HZ = 20
VALUES = {"rpm": 6800.0, "gear": 3.0, "speed": 38.0, "throttle": 0.7, "brake": 0.1, "steeringAngle": 0.2,
          "latAccel": 6.0, "longAccel": -3.0, "lapDistance": 900.0, "lapTime": 31.5, "carState": 1.0, "pitLimiter": 0.0}


class DataServer:
    def __init__(self, timeout=30):
        self.timeout = timeout
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.subscriptions = []
        self.stopping = threading.Event()
        self.clients = []
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        self.sock.close()
        for conn in self.clients:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        for thread in self.threads:
            thread.join(timeout=10)

    def accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.clients.append(conn)
            self.spawn(self.serve, conn, threading.Lock())

    def spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(thread)
        thread.start()

    def serve(self, conn, lock):
        try:
            conn.settimeout(self.timeout)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
                       if l.lower().startswith(b"sec-websocket-key"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            conn.settimeout(None)
            while (message := read_message(conn)) is not None:
                self.answer(conn, lock, json.loads(message))
        except (OSError, StopIteration, TypeError, ValueError):
            return

    def answer(self, conn, lock, msg):
        kind, ident = msg.get("type"), msg.get("id")
        if kind == "hello":
            send(conn, lock, 0x81, {"id": ident, "type": "hello", "protocol": 9, "preferences": {"units": "metric"},
                                    "reference": None, "session": None,
                                    "timeline": {"mode": "live", "sessionNum": 0, "seekable": False}})
        elif kind == "subscribe":
            channels = list(msg.get("channels") or [])
            self.subscriptions.append(channels)
            number = len(self.subscriptions)
            send(conn, lock, 0x81, {"id": ident, "type": "subscribed", "subscription": number, "channels": channels})
            self.spawn(self.stream, conn, lock, number, channels)
        elif kind != "unsubscribe":
            send(conn, lock, 0x81, {"id": ident, "type": "error", "message": "not served here"})

    def stream(self, conn, lock, number, channels):
        values = [VALUES.get(c, 0.5) for c in channels]
        seq = 0
        while not self.stopping.wait(1 / HZ):
            seq += 1
            body = b"FRM1" + struct.pack("<IId", number, seq, seq / HZ) + struct.pack("<%df" % len(values), *values)
            try:
                send(conn, lock, 0x82, body)
            except OSError:
                return


def send(conn, lock, first, body):
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    head = bytes([first, len(body)]) if len(body) < 126 else bytes([first, 126]) + struct.pack(">H", len(body))
    with lock:
        conn.sendall(head + body)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    """The next text message, or None when the peer closes."""
    while True:
        head = read_exact(conn, 2)
        if head is None:
            return None
        opcode, n = head[0] & 0x0F, head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(conn, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(conn, 8))[0]
        mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, n) or b""))
        if opcode == 8:
            return None
        if opcode == 1:
            return payload.decode()
