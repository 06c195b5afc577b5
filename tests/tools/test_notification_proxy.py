#!/usr/bin/env python3
"""The phone's notification_proxy as libimobiledevice's tool and a raw client meet it through two
ruvo-phone serve-usbmux processes serving the same phone folder: Debian's idevicenotificationproxy
observes what another connection or the other process posts, a raw client observes, is answered
ProxyDeath on Shutdown, and garbage ends only its own connection; ruvo-phone notifications lists
the posts.

usage: test_notification_proxy.py RUVO_PHONE
"""

import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

import script_checks
import usbmux_client
from usbmux_client import connect, framed_receive, framed_send, tls_with

WAIT = 20.0
SERVICE = "com.apple.mobile.notification_proxy"
check = script_checks.check
failures = script_checks.failures


def main():
    phone_tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="ruvo-np-test-")
    env = dict(os.environ, RUVO_PHONE_HUB=os.path.join(root, "hub"))
    env.pop("XDG_STATE_HOME", None)
    phone = os.path.join(root, "phone")
    sockets = [os.path.join(root, "usbmuxd-1"), os.path.join(root, "usbmuxd-2")]
    processes = []

    def tool(*args):
        return subprocess.run([phone_tool, *args], env=env, capture_output=True, text=True, timeout=60)

    def on(sock):
        return dict(env, USBMUXD_SOCKET_ADDRESS="UNIX:" + sock)

    def post(sock, *names):
        result = subprocess.run(["idevicenotificationproxy", "post", *names], env=on(sock), capture_output=True,
                                text=True, timeout=30)
        return check(result.returncode == 0, "post %r: %r %r" % (names, result.stdout, result.stderr))

    def observe(sock, *names):
        """idevicenotificationproxy observe NAMES on sock, and a queue of the names it reports."""
        observer = subprocess.Popen(["stdbuf", "-oL", "idevicenotificationproxy", "observe", *names], env=on(sock),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(observer)
        heard = queue.Queue()

        def read():
            for line in observer.stdout:
                if line.startswith("> "):
                    heard.put(line[2:].rstrip("\n"))
        threading.Thread(target=read, daemon=True).start()
        return heard

    def heard_next(heard):
        """The next name the observer reports that is not a probe (a probe posted again while the
        first was on its way may come late)."""
        while True:
            try:
                name = heard.get(timeout=WAIT)
            except queue.Empty:
                return None
            if name != "com.example.probe":
                return name

    def settled(sock, heard, probe):
        """Posts the probe (observed last) until the observer reports it: its observations are in
        place then, since the phone takes a connection's messages in order."""
        for _ in range(int(WAIT / 3)):
            post(sock, probe)
            try:
                name = heard.get(timeout=3.0)
            except queue.Empty:
                continue
            return check(name == probe, "only probes before the posts: %r" % name)
        return False

    def raw_service(sock):
        """A raw stream to the phone's notification_proxy through lockdown on sock."""
        device_id = usbmux_client.device_id_of(sock, udid)
        record = usbmux_client.pair_record(sock, udid)
        lockdown, reply = usbmux_client.start_session(sock, device_id, record)
        check(reply.get("EnableSessionSSL") is True, "a lockdown session: %r" % reply)
        lockdown = tls_with(lockdown, record)
        framed_send(lockdown, {"Request": "StartService", "Service": SERVICE})
        reply = framed_receive(lockdown)
        check(reply.get("Port") and reply.get("EnableServiceSSL") is False, "StartService: %r" % reply)
        stream, number = connect(sock, device_id, reply["Port"])
        check(number == 0, "the service port takes the connection")
        stream.settimeout(WAIT)
        return stream

    def closed(stream):
        try:
            while stream.recv(4096):
                pass
            return True
        except ConnectionResetError:
            return True
        except OSError:
            return False

    try:
        tool("init", phone)
        tool("plug", phone)
        udid = tool("status", phone).stdout.split("udid: ")[1].split()[0]
        for sock in sockets:
            processes.append(subprocess.Popen([phone_tool, "serve-usbmux", sock], env=env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            check(script_checks.wait_for(lambda: os.path.exists(sock), WAIT), "socket %s appears" % sock)
            check(script_checks.wait_for(lambda: usbmux_client.device_id_of(sock, udid) is not None, WAIT),
                  "the phone is listed on %s" % sock)

        # Debian's tool observes through the first process; posts come from another connection of
        # the same process, then from the second process.
        heard = observe(sockets[0], "com.apple.itunes-mobdev.syncWillStart", "com.apple.itunes-mobdev.syncDidFinish",
                        "com.example.probe")
        check(settled(sockets[0], heard, "com.example.probe"), "the observer hears a probe")
        # One name per run: libimobiledevice shuts the connection down after each post.
        post(sockets[0], "com.example.unobserved")
        post(sockets[0], "com.apple.itunes-mobdev.syncWillStart")
        check(heard_next(heard) == "com.apple.itunes-mobdev.syncWillStart", "a post of the same process is relayed")
        post(sockets[1], "com.apple.itunes-mobdev.syncDidFinish")
        check(heard_next(heard) == "com.apple.itunes-mobdev.syncDidFinish", "a post of the other process is relayed")

        # A raw client on the second process observes a post made through the first.
        raw = raw_service(sockets[1])
        framed_send(raw, {"Command": "ObserveNotification", "Name": "com.example.raw"})
        framed_send(raw, {"Command": "ObserveNotification", "Name": "com.example.raw-probe"})
        framed_send(raw, {"Command": "PostNotification", "Name": "com.example.raw-probe"})
        check(framed_receive(raw) == {"Command": "RelayNotification", "Name": "com.example.raw-probe"},
              "the raw client hears its own probe")
        post(sockets[0], "com.example.raw")
        check(framed_receive(raw) == {"Command": "RelayNotification", "Name": "com.example.raw"},
              "the raw client hears the other process's post")
        framed_send(raw, {"Command": "Shutdown"})
        check(framed_receive(raw) == {"Command": "ProxyDeath"}, "Shutdown is answered ProxyDeath")
        check(closed(raw), "the phone closes after ProxyDeath")

        # Garbage ends only its own connection: the observer hears the next post.
        for junk in (struct.pack(">I", 0xFFFFFFF0), struct.pack(">I", 9) + b"not plist",
                     struct.pack(">I", 5) + b"\x00" * 5):
            stream = raw_service(sockets[0])
            stream.sendall(junk)
            check(closed(stream), "garbage %r closes its connection" % junk[:8])
        post(sockets[1], "com.apple.itunes-mobdev.syncWillStart")
        check(heard_next(heard) == "com.apple.itunes-mobdev.syncWillStart", "the phone serves on after garbage")

        # The phone's log of every post, as ruvo-phone prints it.
        result = tool("notifications", phone)
        lines = result.stdout.splitlines()
        check(result.returncode == 0 and all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\t\S+", line)
                                             for line in lines), "notifications: %r" % result.stdout)
        names = [line.split("\t")[1] for line in lines if line.split("\t")[1] != "com.example.probe"]
        check(names == ["com.example.unobserved", "com.apple.itunes-mobdev.syncWillStart",
                        "com.apple.itunes-mobdev.syncDidFinish", "com.example.raw-probe", "com.example.raw",
                        "com.apple.itunes-mobdev.syncWillStart"], "the posts in order: %r" % names)
        check(sorted(lines) == lines, "times in order: %r" % lines)
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(root, ignore_errors=True)

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
