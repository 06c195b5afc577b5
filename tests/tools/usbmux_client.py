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

