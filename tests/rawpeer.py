"""An independent tunnel peer for tests.

It speaks the tunnel protocol byte by byte, written on its own without
any of our C++ code: TLS 1.3 with a self-signed certificate made by the
openssl command, the hello ("VDST", version 1, 32-byte key, 16-byte session
id, label) with its one-byte reply, and frames with a 16-byte big-endian
header. Faults that our client and our stand-in server would share show up
against it.

    peer = RawPeer(make_cert(tmp_path), tokens=[key])
    ... start the client against peer.addr ...
    t, hello = peer.accept_hello()          # answers 0/1/2 by the rules
    t.send_frame(PING, num=5)
    f = t.expect_frame(PONG, num=5)

A Tunnel can also be the client end (connect()), to test a server.
"""
import collections
import hashlib
import os
import queue
import select
import socket
import ssl
import struct
import subprocess
import threading
import time

from harness.core import HANG

DATA, RST, WINDOW, ACK, PING, PONG = 1, 2, 3, 4, 5, 6
FLAG_DATA, FLAG_OPEN, FLAG_FIN = 0, 1, 2
TYPE_NAMES = {DATA: "DATA", RST: "RST", WINDOW: "WINDOW", ACK: "ACK", PING: "PING", PONG: "PONG"}

HEADER = struct.Struct(">BBHIQ")  # type, flag, data length, stream, num
HEADER_LEN = 16
MAX_DATA = 65535
MAGIC = b"VDST"
VERSION = 1
HELLO_FIXED = 54  # magic 4, version 1, token 32, session id 16, label length 1
MAX_LABEL = 200
SERVER_NAME = "velquin-drasso"


# --- certificates -----------------------------------------------------------

class Cert:
    def __init__(self, cert_path, key_path):
        self.cert_path = cert_path
        self.key_path = key_path
        with open(cert_path) as f:
            self.cert_pem = f.read()
        with open(key_path) as f:
            self.key_pem = f.read()
        der = ssl.PEM_cert_to_DER_cert(self.cert_pem)
        self.pin = hashlib.sha256(der).hexdigest()


def make_cert(directory, name="server"):
    """A self-signed P-256 certificate with the names and usages of a server
    certificate; the key in the "EC PRIVATE KEY" form."""
    directory = str(directory)
    cert = os.path.join(directory, name + ".crt")
    raw_key = os.path.join(directory, name + ".p8")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", raw_key, "-out", cert, "-days", "7300",
         "-subj", "/O=ORLEMAR/CN=velquin-drasso",
         "-addext", "subjectAltName=DNS:velquin-drasso",
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=serverAuth",
         "-addext", "basicConstraints=critical,CA:FALSE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "ec", "-in", raw_key, "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.unlink(raw_key)
    return Cert(cert, key)


# --- wire formats -----------------------------------------------------------

class Frame(collections.namedtuple("Frame", "type flag stream num data")):
    def wire_len(self):
        return HEADER_LEN + len(self.data)

    def __repr__(self):
        return (f"Frame({TYPE_NAMES.get(self.type, self.type)}, flag={self.flag}, "
                f"stream={self.stream}, num={self.num}, data={bytes(self.data[:32])!r}"
                f"{'...' if len(self.data) > 32 else ''} [{len(self.data)}])")


def encode_frame(type, flag=0, stream=0, num=0, data=b""):
    data = bytes(data)
    if len(data) > MAX_DATA:
        raise ValueError("frame data longer than 65535 bytes")
    return HEADER.pack(type, flag, len(data), stream, num) + data


def decode_header(b):
    type, flag, length, stream, num = HEADER.unpack(b)
    return type, flag, length, stream, num


Hello = collections.namedtuple("Hello", "magic version token sid label raw")


def encode_hello(token, sid, label=b"", magic=MAGIC, version=VERSION):
    if isinstance(label, str):
        label = label.encode()
    return magic + bytes([version]) + bytes(token) + bytes(sid) + bytes([len(label)]) + label


class PinMismatch(Exception):
    pass


# --- one connection ---------------------------------------------------------

class Tunnel:
    """One TLS connection, either end. OpenSSL runs over memory buffers and
    the socket is served here, so a helper thread may read while the test
    writes: the SSL object is used only under self.lock, and socket writes
    keep their order under self.send_lock."""

    def __init__(self, raw, sslobj, incoming, outgoing):
        raw.setblocking(False)
        self.raw = raw
        self.ssl = sslobj
        self.inc = incoming
        self.out = outgoing
        self.lock = threading.Lock()
        self.send_lock = threading.Lock()
        self.buf = bytearray()
        self.raw_eof = False
        self.eof = False            # the peer ended its side
        self.clean_eof = None       # with close_notify (True) or a bare FIN (False)
        self.data_in = 0            # wireLen total of DATA frames read
        self.frames_in = []         # every frame read
        self.pings_answered = 0

    @staticmethod
    def _deadline_left(deadline):
        if deadline is None:
            return None
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the peer did not answer in time")
        return left

    def _raw_send(self, data, deadline):
        view = memoryview(data)
        while view:
            try:
                n = self.raw.send(view)
                view = view[n:]
                continue
            except BlockingIOError:
                pass
            select.select([], [self.raw], [], self._deadline_left(deadline))

    def _raw_recv(self, deadline):
        """Bytes from the socket; b"" at its end (a reset counts as one)."""
        while True:
            try:
                return self.raw.recv(65536)
            except BlockingIOError:
                pass
            except (ConnectionResetError, BrokenPipeError):
                return b""
            select.select([self.raw], [], [], self._deadline_left(deadline))

    def _flush(self, deadline):
        """Sends what the SSL object has written. Caller holds send_lock."""
        with self.lock:
            data = self.out.read()
        if data:
            self._raw_send(data, deadline)

    def _feed(self, deadline):
        data = self._raw_recv(deadline)
        with self.lock:
            if data:
                self.inc.write(data)
            else:
                self.raw_eof = True
                self.inc.write_eof()

    def handshake(self, timeout=HANG):
        deadline = time.monotonic() + timeout
        while True:
            done = False
            try:
                with self.lock:
                    try:
                        self.ssl.do_handshake()
                        done = True
                    except ssl.SSLWantReadError:
                        pass
            finally:
                # The alert of a failed handshake goes out too.
                with self.send_lock:
                    self._flush(deadline)
            if done:
                return
            if self.raw_eof:
                raise ConnectionError("the peer closed during the handshake")
            self._feed(deadline)

    # -- bytes --

    def _fill(self, deadline):
        """Reads what is there into buf; False at the end of the stream."""
        while not self.eof:
            with self.lock:
                try:
                    chunk = self.ssl.read(65536)
                    if chunk:
                        self.buf += chunk
                        return True
                    self.eof, self.clean_eof = True, True
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLZeroReturnError:
                    self.eof, self.clean_eof = True, True
                except ssl.SSLError as e:
                    if "UNEXPECTED_EOF" not in str(e):
                        raise
                    self.eof, self.clean_eof = True, False
                pending_out = self.out.pending
            if pending_out:
                with self.send_lock:
                    self._flush(deadline)
            if not self.eof:
                self._feed(deadline)
        return False

    def recv_exact(self, n, timeout=HANG):
        """Exactly n bytes; EOFError (with .partial) when the stream ends first."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            if not self._fill(deadline):
                e = EOFError(f"stream ended after {len(self.buf)} of {n} bytes")
                e.partial = bytes(self.buf)
                raise e
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def send_raw(self, data, timeout=HANG):
        """Sends the bytes, each piece of at most 16 KiB as one TLS record."""
        deadline = time.monotonic() + timeout
        view = memoryview(bytes(data))
        with self.send_lock:
            while view:
                with self.lock:
                    n = self.ssl.write(view[:16384])
                view = view[n:]
                self._flush(deadline)

    def expect_eof(self, timeout=HANG):
        """The peer ends the stream without sending anything more."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            pass
        assert not self.buf, f"got {bytes(self.buf)!r} before the end"

    def expect_silence(self, seconds):
        """Nothing arrives (and the stream stays open) for this long."""
        try:
            self._fill(time.monotonic() + seconds)
        except TimeoutError:
            return
        raise AssertionError(f"expected silence, got {bytes(self.buf)!r} eof={self.eof}")

    # -- hello --

    def read_hello(self, timeout=HANG):
        head = self.recv_exact(HELLO_FIXED, timeout)
        label = self.recv_exact(head[53], timeout) if head[53] else b""
        return Hello(head[0:4], head[4], head[5:37], head[37:53], label, head + label)

    def send_reply(self, code):
        self.send_raw(bytes([code]))

    def send_hello(self, token, sid, label=b""):
        self.send_raw(encode_hello(token, sid, label))

    def read_reply(self, timeout=HANG):
        return self.recv_exact(1, timeout)[0]

    # -- frames --

    def send_frame(self, type, flag=0, stream=0, num=0, data=b""):
        self.send_raw(encode_frame(type, flag, stream, num, data))

    def read_frame(self, timeout=HANG, answer_pings=False):
        """The next frame. With answer_pings, PINGs are answered with their
        PONG at once and not returned."""
        while True:
            t, flag, length, stream, num = decode_header(self.recv_exact(HEADER_LEN, timeout))
            data = self.recv_exact(length, timeout) if length else b""
            f = Frame(t, flag, stream, num, data)
            self.frames_in.append(f)
            if t == DATA:
                self.data_in += f.wire_len()
            if answer_pings and t == PING:
                self.send_frame(PONG, num=num)
                self.pings_answered += 1
                continue
            return f

    def expect_frame(self, type, timeout=HANG, answer_pings=True, skip=(), **fields):
        """Reads frames until one of this type comes; types in skip are passed
        over, any other fails. Checks the given fields (flag, stream, num, data)."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.read_frame(max(0.0, deadline - time.monotonic()), answer_pings)
            if f.type == type:
                for k, v in fields.items():
                    assert getattr(f, k) == v, f"{k}: expected {v!r}, got {f!r}"
                return f
            assert f.type in skip, f"expected {TYPE_NAMES.get(type, type)}, got {f!r}"

    def send_ack(self):
        """An ACK for every DATA byte read so far on this tunnel."""
        self.send_frame(ACK, num=self.data_in)

    def expect_ack(self, total, timeout=HANG):
        """ACKs come until one carries this total; none may go beyond it."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.expect_frame(ACK, max(0.0, deadline - time.monotonic()),
                                  skip=(DATA, WINDOW, RST))
            assert f.num <= total, f"ACK {f.num} beyond {total}"
            if f.num == total:
                return f

    # -- a reader in the background --

    def start_pump(self, answer_pings=True, auto_ack=False):
        """Reads every frame in a thread of its own from now on: PINGs are
        answered (answer_pings), DATA is acknowledged at once (auto_ack), and
        every other frame waits for next_frame(). The test may send meanwhile."""
        self.pumped = queue.Queue()
        self.pump_error = None

        def run():
            try:
                while True:
                    f = self.read_frame(timeout=3600, answer_pings=answer_pings)
                    if auto_ack and f.type == DATA:
                        self.send_ack()
                    self.pumped.put(f)
            except Exception as e:  # the end of the stream included
                self.pump_error = e
                self.pumped.put(None)

        self.pump = threading.Thread(target=run, daemon=True)
        self.pump.start()

    def next_frame(self, timeout=HANG):
        """The next frame the pump read; None once the stream has ended."""
        try:
            return self.pumped.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no frame from the peer in time")

    # -- ends --

    def close(self):
        """close_notify, then the end of the TCP stream."""
        with self.send_lock:
            with self.lock:
                try:
                    self.ssl.unwrap()
                except (ssl.SSLWantReadError, ssl.SSLError, ValueError):
                    pass
            try:
                self._flush(time.monotonic() + 2.0)
            except (OSError, TimeoutError):
                pass
        self.abort()

    def abort(self):
        """Ends the TCP stream without close_notify (a bare FIN)."""
        try:
            self.raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.raw.close()

    def reset(self):
        """Ends the TCP stream with a reset."""
        try:
            self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.raw.close()

    def peer_pin(self):
        """SHA-256 of the certificate the other end presented first."""
        der = self.ssl.getpeercert(binary_form=True)
        return hashlib.sha256(der).hexdigest() if der else None

    def version(self):
        return self.ssl.version()


def _wrap(ctx, raw, server_side, timeout):
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_side=server_side,
                       server_hostname=None if server_side else SERVER_NAME)
    t = Tunnel(raw, obj, inc, out)
    t.handshake(timeout)
    return t


def _context(server_side, max_tls12):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server_side else ssl.PROTOCOL_TLS_CLIENT)
    # A bare FIN must stay distinguishable from close_notify.
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    if max_tls12:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


# --- the server end ---------------------------------------------------------

class RawPeer:
    """A listening TLS server with the given certificate. Handshakes run in a
    thread of their own; accept() hands out the finished ones."""

    def __init__(self, cert, tokens=(), host="127.0.0.1", port=0, max_tls12=False):
        self.cert = cert
        self.tokens = {bytes.fromhex(t) if isinstance(t, str) else bytes(t) for t in tokens}
        self.sessions = set()
        self.server_names = []    # SNI of every handshake, in order
        self.errors = []          # texts of failed handshakes
        self.ctx = _context(True, max_tls12)
        self.ctx.load_cert_chain(cert.cert_path, cert.key_path)
        self.ctx.sni_callback = self._sni
        self.listener = socket.create_server((host, port))
        self.port = self.listener.getsockname()[1]
        self.addr = f"{host}:{self.port}"
        self.ready = queue.Queue()
        self.failed = threading.Event()
        self.closed = False
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def _sni(self, sslobj, name, ctx):
        self.server_names.append(name)

    def _accept_loop(self):
        while not self.closed:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handshake, args=(raw,), daemon=True).start()

    def _handshake(self, raw):
        try:
            self.ready.put(_wrap(self.ctx, raw, True, 5.0))
        except (OSError, ssl.SSLError, TimeoutError) as e:
            self.errors.append(f"{type(e).__name__}: {e}")
            self.failed.set()
            raw.close()

    def accept(self, timeout=HANG):
        """The next connection whose handshake succeeded."""
        try:
            return self.ready.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no TLS connection in time; handshake errors: {self.errors}")

    def reply_for(self, hello):
        """0, 1 or 2, as the remote server answers: an unknown key gets 2; a
        session id seen before 0, a new one 1."""
        if bytes(hello.token) not in self.tokens:
            return 2
        if hello.sid in self.sessions:
            return 0
        self.sessions.add(hello.sid)
        return 1

    def accept_hello(self, timeout=HANG, reply=None):
        """Accepts, reads the hello and answers it: by reply_for, or with the
        given byte; reply=False sends nothing."""
        t = self.accept(timeout)
        h = t.read_hello(timeout)
        code = self.reply_for(h) if reply is None else reply
        if code is not False:
            t.send_reply(code)
        return t, h

    def close(self):
        self.closed = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- the client end ---------------------------------------------------------

def connect(addr, pin=None, timeout=HANG, max_tls12=False):
    """A TLS client to a server at "host:port", asking for the name
    "velquin-drasso". With a pin, the server's first certificate must match
    it (PinMismatch otherwise)."""
    host, port = addr.rsplit(":", 1)
    ctx = _context(False, max_tls12)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
    try:
        t = _wrap(ctx, raw, False, timeout)
    except Exception:
        raw.close()
        raise
    if pin is not None and t.peer_pin() != pin.lower():
        t.abort()
        raise PinMismatch(f"server certificate {t.peer_pin()} is not {pin}")
    return t
