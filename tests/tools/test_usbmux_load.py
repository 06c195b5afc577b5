#!/usr/bin/env python3
"""ruvo-phone serve-usbmux under load, as an unlucky host meets it: 1,500 idle connections, lockdown
streams that announce 1 MiB and send a few bytes, a listener that never reads what it asked for, and
a server that has run out of descriptors. Through all of it ListDevices answers, a listener hears a
plug, and the server's threads stay few.

usage: test_usbmux_load.py RUVO_PHONE
"""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import script_checks
from usbmux_client import receive, usbmux_message

WAIT = 20.0
check = script_checks.check
failures = script_checks.failures
# The stand-in's bound on a message that has begun (usbmux's and lockdown's).
MESSAGE_BOUND = 30.0
# A listener that takes none of its notices for this long is dropped.
STALL_BOUND = 5.0


def open_client(path, timeout=WAIT):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(path)
    return sock


def list_devices(path):
    """The serial numbers ListDevices answers on a new connection; None when it does not answer."""
    try:
        with open_client(path) as sock:
            sock.sendall(usbmux_message({"MessageType": "ListDevices"}, 7))
            tag, reply = receive(sock)
            if tag != 7:
                return None
            return sorted(d["Properties"]["SerialNumber"] for d in reply["DeviceList"])
    except (OSError, EOFError):
        return None


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closed_by_peer(sock, bound=WAIT):
    """Whether the peer ends the stream within the bound (what was sent before is read and dropped)."""
    sock.settimeout(bound)
    end = time.monotonic() + bound
    try:
        while time.monotonic() < end:
            if not sock.recv(1 << 16):
                return True
    except OSError as error:
        return isinstance(error, ConnectionResetError)
    return False


def main():
    phone_tool = sys.argv[1]
    # 1,500 connections need that many descriptors on both ends; the server inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    root = tempfile.mkdtemp(prefix="ruvo-usbmux-load-")
    env = dict(os.environ, RUVO_PHONE_HUB=os.path.join(root, "hub"))
    env.pop("XDG_STATE_HOME", None)
    sock_path = os.path.join(root, "usbmuxd")
    servers = []
    held = []

    def tool(*args):
        return subprocess.run([phone_tool, *args], env=env, capture_output=True, text=True)

    def serve(path, descriptors=None):
        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        server = subprocess.Popen([phone_tool, "serve-usbmux", path], env=env, preexec_fn=limit,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        servers.append(server)
        check(script_checks.wait_for(lambda: os.path.exists(path), WAIT), "the socket %s appears" % path)
        return server

    try:
        phones = [os.path.join(root, "phone%d" % i) for i in range(2)]
        for phone in phones:
            tool("init", phone)
        tool("plug", phones[0])
        udids = [tool("status", p).stdout.split("udid: ")[1].split()[0] for p in phones]
        server = serve(sock_path)
        check(list_devices(sock_path) == [udids[0]], "the plugged phone is listed")
        listener = open_client(sock_path)
        listener.sendall(usbmux_message({"MessageType": "Listen"}))
        check(receive(listener)[1].get("Number") == 0, "Listen answers 0")
        device_id = receive(listener)[1]["DeviceID"]

        # Lockdown streams that announce 1 MiB and send ten bytes of it, begun first: they must be
        # gone once the bound has passed, whatever else happens meanwhile.
        slow_start = time.monotonic()
        slow = []
        for _ in range(300):
            sock = open_client(sock_path)
            sock.sendall(usbmux_message({"MessageType": "Connect", "DeviceID": device_id,
                                         "PortNumber": socket.htons(62078)}))
            if receive(sock)[1].get("Number") == 0:
                sock.sendall(struct.pack(">I", 1 << 20) + b"<?xml vers")
                slow.append(sock)
        check(len(slow) == 300, "300 lockdown streams open: %d" % len(slow))

        # 1,500 idle connections, a tenth of them halfway through a header.
        for i in range(1500):
            sock = open_client(sock_path)
            if i % 10 == 0:
                sock.sendall(b"\x20\x00\x00")
            held.append(sock)
        check(list_devices(sock_path) == [udids[0]], "ListDevices answers beside 1,800 open connections")
        check(threads_of(server.pid) <= 4, "threads stay few with 1,800 connections: %d" % threads_of(server.pid))
        with open("/proc/%d/status" % server.pid) as f:
            rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        if os.environ.get("RUVO_TEST_SANITIZED") != "1":
            check(rss_kb < 100 * 1024, "memory stays small: %d KiB" % rss_kb)

        # A listener that asks and never reads: its answers pile up, it is dropped alone, and a
        # listener that reads still hears a plug meanwhile.
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(sock_path)
        stuck.sendall(usbmux_message({"MessageType": "Listen"}))
        stuck.setblocking(False)
        # Pair records are a few KiB each: the answers soon outgrow every socket buffer on the way.
        request = usbmux_message({"MessageType": "ReadPairRecord", "PairRecordID": udids[0]})
        # It asks until the server stops taking its requests (a send blocked for a second on end):
        # the answers then fill every buffer on the way and wait in the server. How many requests
        # that takes depends on the buffers and on how fast the server reads (slower sanitized).
        # A request a send takes in part is finished before the next, so the stream stays whole.
        sent_requests, blocked_since, dropped, pending = 0, None, False, b""
        started = time.monotonic()
        while time.monotonic() < started + WAIT:
            try:
                pending = pending or request
                pending = pending[stuck.send(pending):]
                blocked_since = None
                if not pending:
                    sent_requests += 1
            except BlockingIOError:
                blocked_since = blocked_since or time.monotonic()
                if time.monotonic() - blocked_since >= 1.0:
                    break
                time.sleep(0.01)
            except OSError:  # already dropped, its answers unread
                dropped = True
                break
        stuck_since = time.monotonic()
        check(sent_requests > 0 and (blocked_since is not None or dropped),
              "the server stopped taking the stuck client's requests (%d sent)" % sent_requests)
        tool("plug", phones[1])
        tag, notice = receive(listener)
        check(notice.get("MessageType") == "Attached" and notice["Properties"]["SerialNumber"] == udids[1],
              "a listener that reads hears the plug: %r" % notice)
        check(list_devices(sock_path) == sorted(udids), "ListDevices answers beside the stuck listener")
        time.sleep(max(0.0, stuck_since + STALL_BOUND + 1.0 - time.monotonic()))
        stuck.setblocking(True)
        check(closed_by_peer(stuck), "the listener that never reads is dropped")
        check(threads_of(server.pid) <= 4, "threads stay few: %d" % threads_of(server.pid))

        # The lockdown streams that never finished their message are ended after the bound.
        time.sleep(max(0.0, slow_start + MESSAGE_BOUND + 2.0 - time.monotonic()))
        ended = sum(1 for sock in slow if closed_by_peer(sock, 5.0))
        check(ended == len(slow), "unfinished lockdown messages end after the bound: %d of %d" % (ended, len(slow)))
        for sock in held:
            sock.close()
        held.clear()

        # Out of descriptors: accepting pauses without spinning, and serving goes on.
        tight_path = os.path.join(root, "tight")
        tight = serve(tight_path, descriptors=64)
        kept = open_client(tight_path)
        flood = []
        for _ in range(200):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.connect(tight_path)
                flood.append(sock)
            except OSError:
                sock.close()
        time.sleep(0.5)
        before = cpu_seconds(tight.pid)
        time.sleep(3.0)
        spent = cpu_seconds(tight.pid) - before
        check(spent < 1.0, "a server out of descriptors does not spin: %.2f CPU-s in 3 s" % spent)
        kept.sendall(usbmux_message({"MessageType": "ListDevices"}, 9))
        tag, reply = receive(kept)
        check(tag == 9 and len(reply.get("DeviceList", [])) == 2, "a connection made before answers: %r" % reply)
        for sock in flood:
            sock.close()
        check(script_checks.wait_for(lambda: list_devices(tight_path) == sorted(udids), WAIT),
              "accepting resumes once descriptors are free")
        check(tight.poll() is None, "the server out of descriptors still runs")
    finally:
        for sock in held:
            sock.close()
        for server in servers:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
