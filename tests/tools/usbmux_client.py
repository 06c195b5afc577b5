"""A raw usbmux and lockdown client for the tool tests: usbmux requests, streams to a device's port,
the 4-byte-framed plists of lockdown and its services, and a lockdown session's TLS made with a
pair record's root certificate and key."""
import plistlib
import socket
import ssl
import struct
import tempfile

import script_checks

TIMEOUT = 20.0
LOCKDOWN_PORT = 62078


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def usbmux_message(message, tag=1):
    """A usbmux plist message with its header (version 1, type 8)."""
    body = plistlib.dumps(message)
    return struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body


def receive(sock):
    """The next usbmux message on the socket: its tag and its plist."""
    length, _version, _kind, tag = struct.unpack("<IIII", read_exact(sock, 16))
    return tag, plistlib.loads(read_exact(sock, length - 16))


class Usbmux:
    """A usbmux connection that asks in plists and reads the answers."""

    def __init__(self, path, timeout=TIMEOUT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.tag = 0

    def send(self, message):
        self.tag += 1
        self.sock.sendall(usbmux_message(message, self.tag))
        return self.tag

    def receive(self):
        return receive(self.sock)

    def request(self, message):
        tag = self.send(message)
        got_tag, reply = self.receive()
        script_checks.check(got_tag == tag, "the reply repeats the tag %d (got %d)" % (tag, got_tag))
        return reply


def connect(path, device_id, port):
    """A usbmux connection turned into a raw stream to the device's port, and 0; None and usbmux's
    result number when refused."""
    client = Usbmux(path)
    reply = client.request({"MessageType": "Connect", "DeviceID": device_id,
                            "PortNumber": socket.htons(port), "ProgName": "test"})
    if reply.get("Number") != 0:
        client.sock.close()
        return None, reply.get("Number")
    return client.sock, 0


def framed_send(sock, message):
    body = plistlib.dumps(message)
    sock.sendall(struct.pack(">I", len(body)) + body)


def framed_receive(sock):
    length = struct.unpack(">I", read_exact(sock, 4))[0]
    return plistlib.loads(read_exact(sock, length))


def tls_with(sock, record):
    """The host's side of a lockdown session's TLS, with the record's root certificate and key."""
    with tempfile.NamedTemporaryFile(suffix=".pem") as pem:
        pem.write(record["RootCertificate"] + record["RootPrivateKey"])
        pem.flush()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(pem.name)
    return context.wrap_socket(sock)


def start_session(path, device_id, record, host_id=None):
    """A lockdown connection after StartSession in the clear, and the phone's answer."""
    sock, _ = connect(path, device_id, LOCKDOWN_PORT)
    framed_send(sock, {"Request": "StartSession", "HostID": host_id or record["HostID"],
                       "SystemBUID": record["SystemBUID"]})
    return sock, framed_receive(sock)


def device_id_of(path, udid):
    """The usbmux DeviceID of a listed phone, or None."""
    for device in Usbmux(path).request({"MessageType": "ListDevices"}).get("DeviceList", []):
        if device.get("Properties", {}).get("SerialNumber") == udid:
            return device["DeviceID"]
    return None


def pair_record(path, udid):
    """The pair record the usbmux service keeps for the phone, or None."""
    reply = Usbmux(path).request({"MessageType": "ReadPairRecord", "PairRecordID": udid})
    return plistlib.loads(reply["PairRecordData"]) if "PairRecordData" in reply else None



def start_service(path, udid, service):
    """A plain stream to one of the phone's services, started through a lockdown session in TLS with
    the pair record the usbmux service keeps; None when the phone is not listed or refuses. The
    lockdown connection is closed once the stream is there, as libimobiledevice's clients do."""
    device_id = device_id_of(path, udid)
    record = pair_record(path, udid)
    if device_id is None or record is None:
        return None
    lockdown, reply = start_session(path, device_id, record)
    try:
        if reply.get("EnableSessionSSL"):
            lockdown = tls_with(lockdown, record)
        framed_send(lockdown, {"Request": "StartService", "Service": service})
        reply = framed_receive(lockdown)
        if "Port" not in reply:
            return None
        stream, _ = connect(path, device_id, reply["Port"])
        return stream
    finally:
        lockdown.close()


# AFC status codes (libimobiledevice's afc_error_t).
AFC_SUCCESS = 0
AFC_OBJECT_NOT_FOUND = 8
AFC_OP_WOULD_BLOCK = 19
# AFC operations and FILE_LOCK's operations.
AFC_OP_STATUS = 0x01
AFC_OP_FILE_OPEN = 0x0D
AFC_OP_FILE_OPEN_RES = 0x0E
AFC_OP_FILE_CLOSE = 0x14
AFC_OP_FILE_LOCK = 0x1B
AFC_LOCK_SH, AFC_LOCK_EX, AFC_LOCK_NB, AFC_LOCK_UN = 1, 2, 4, 8
AFC_MAGIC = b"CFA6LPAA"


class Afc:
    """A raw AFC client on a service stream: packets of a 40-byte header (magic, whole length, header
    and data length, packet number, operation), the operation's data and its payload."""

    def __init__(self, stream):
        self.stream = stream
        self.stream.settimeout(TIMEOUT)
        self.number = 0

    def request(self, operation, data=b"", payload=b""):
        """Sends one request; the answer's operation and its data with payload."""
        self.number += 1
        header_length = 40 + len(data)
        self.stream.sendall(struct.pack("<8sQQQQ", AFC_MAGIC, header_length + len(payload), header_length,
                                        self.number, operation) + data + payload)
        magic, whole, _this, _number, answer = struct.unpack("<8sQQQQ", read_exact(self.stream, 40))
        if magic != AFC_MAGIC or whole < 40 or whole > 1 << 24:
            raise ValueError("not an AFC answer: %r %d" % (magic, whole))
        return answer, read_exact(self.stream, whole - 40)

    def status(self, operation, data=b""):
        """The status code a request is answered with (-1 when the answer is no status)."""
        answer, body = self.request(operation, data)
        return struct.unpack("<Q", body[:8])[0] if answer == AFC_OP_STATUS and len(body) >= 8 else -1

    def open(self, path, mode):
        """The handle of the opened file, or None and the status code."""
        answer, body = self.request(AFC_OP_FILE_OPEN, struct.pack("<Q", mode) + path.encode() + b"\0")
        if answer == AFC_OP_FILE_OPEN_RES and len(body) >= 8:
            return struct.unpack("<Q", body[:8])[0], AFC_SUCCESS
        return None, struct.unpack("<Q", body[:8])[0] if len(body) >= 8 else -1

    def lock(self, handle, operation):
        return self.status(AFC_OP_FILE_LOCK, struct.pack("<QQ", handle, operation))

    def close(self, handle):
        return self.status(AFC_OP_FILE_CLOSE, struct.pack("<Q", handle))
