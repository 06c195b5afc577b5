#!/usr/bin/env python3
"""ruvo-phone serve-usbmux as libimobiledevice's tools and a raw client meet it: Debian's idevice_id,
ideviceinfo and idevicedate on a temporary socket, the usbmux and lockdown protocols by hand (through to
installation_proxy's Browse and Lookup), garbage that ends only its own connection, unplug, trust, and the
command line.

usage: test_serve_usbmux.py RUVO_PHONE
"""

import datetime
import os
import plistlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zoneinfo

import script_checks
import usbmux_client
from usbmux_client import Usbmux, connect, framed_receive, framed_send, tls_with

WAIT = 20.0
check = script_checks.check
failures = script_checks.failures


def wait_for(condition, bound=WAIT):
    return script_checks.wait_for(condition, bound)


NAME = "Usbmux \"Phone\" [1]"
COMPANION = "com.mrz4.ringtone.pid40ch1"
SYSTEM_APPS = ("com.apple.mobilephone", "com.apple.MobileSMS", "com.apple.Preferences")
# The stand-in runs in this zone, so the phone's offset is not the machine's (often UTC's 0).
ZONE = "Europe/Berlin"
# The values clients of real phones read (Debian's ideviceinfo, idevicedate, the USB driver).
CLIENT_KEYS = ("DeviceName", "UniqueDeviceID", "ProductType", "ProductVersion", "BasebandVersion", "DevicePublicKey",
               "TimeIntervalSince1970", "TimeZone", "TimeZoneOffsetFromUTC", "Uses24HourClock", "DeviceClass",
               "BuildVersion", "SerialNumber", "HardwareModel", "CPUArchitecture", "ActivationState", "WiFiAddress")
# How far the phone's clock may be from the test's: the two read the same clock moments apart.
CLOCK_SLACK = 60


def zone_offset(zone):
    """Seconds east of UTC in the zone now; None where the host has no zone database."""
    try:
        return datetime.datetime.now(zoneinfo.ZoneInfo(zone)).utcoffset().total_seconds()
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        return None


def as_float(text):
    try:
        return float(text)
    except ValueError:
        return None


def near_now(text):
    seconds = as_float(text)
    return seconds is not None and abs(seconds - time.time()) < CLOCK_SLACK


def check_time_and_values(idevice, udid):
    """Debian's idevicedate and ideviceinfo read the phone's clock, zone and whole global domain."""
    result = idevice("idevicedate", "-u", udid, TZ="UTC", LC_ALL="C")
    try:
        shown = datetime.datetime.strptime(" ".join(result.stdout.split()), "%a %b %d %H:%M:%S UTC %Y")
        close = abs(shown.replace(tzinfo=datetime.timezone.utc).timestamp() - time.time()) < CLOCK_SLACK
    except ValueError:
        close = False
    check(result.returncode == 0 and close, "idevicedate shows now: %r %r" % (result.stdout, result.stderr))
    result = idevice("ideviceinfo", "-u", udid, "-k", "TimeIntervalSince1970")
    check(result.returncode == 0 and near_now(result.stdout), "TimeIntervalSince1970: %r" % result.stdout)

    # ideviceinfo without a key prints every value of the global domain, "Key: value" a line.
    result = idevice("ideviceinfo", "-u", udid)
    values = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    offset = zone_offset(ZONE)
    if offset is None:
        print("NOTE: no zone database here; the phone's zone is checked only for being named")
    expectations = [
        ("ActivationState", "Activated"), ("BasebandVersion", "5.00.00"), ("BuildVersion", r"\d{2}[A-Z]\d+"),
        ("CPUArchitecture", "arm64"), ("DeviceClass", "iPhone"), ("DeviceName", re.escape(NAME)),
        # The phone's PEM key, printed in Base64: "-----BEGIN".
        ("DevicePublicKey", r"LS0tLS1CRUdJTi[A-Za-z0-9+/=]+"), ("HardwareModel", r"[A-Z]\d+[a-z]?AP"),
        ("ProductName", "iPhone OS"), ("ProductType", re.escape("iPhone12,1")), ("ProductVersion", re.escape("16.7.2")),
        ("SerialNumber", r"[A-Z0-9]{12}"), ("TimeIntervalSince1970", near_now),
        ("TimeZone", re.escape(ZONE) if offset is not None else r"[A-Za-z_+-]+(/[A-Za-z0-9_+-]+)*"),
        ("TimeZoneOffsetFromUTC", (lambda v: as_float(v) == offset) if offset is not None else r"-?\d+\.\d+"),
        ("UniqueDeviceID", udid), ("Uses24HourClock", "true"), ("WiFiAddress", r"([0-9a-f]{2}:){5}[0-9a-f]{2}"),
    ]
    check(result.returncode == 0, "ideviceinfo: %r" % result.stderr)
    for key, expected in expectations:
        value = values.get(key)
        good = value is not None and (expected(value) if callable(expected) else re.fullmatch(expected, value))
        check(good, "ideviceinfo shows %s: %r" % (key, value))
    check(list(values) == sorted(values), "the values come by name, as a phone sends them: %r" % list(values))


def check_lookup(proxy):
    """installation_proxy's Lookup on an open service stream, as a phone answers it."""
    def lookup(options):
        framed_send(proxy, {"Command": "Lookup", **({"ClientOptions": options} if options is not None else {})})
        return framed_receive(proxy)

    def app(bundle_id, kind):
        return {"CFBundleIdentifier": bundle_id, "ApplicationType": kind}

    every_system_app = {bundle_id: app(bundle_id, "System") for bundle_id in SYSTEM_APPS}
    cases = [
        ("a known and an unknown id", {"BundleIDs": [COMPANION, "com.example.absent"], "ApplicationType": "Any"},
         {COMPANION: app(COMPANION, "User")}),
        ("unknown ids only", {"BundleIDs": ["com.example.absent"], "ApplicationType": "Any"}, {}),
        ("the type limits the ids", {"BundleIDs": [COMPANION, "com.apple.Preferences"], "ApplicationType": "User"},
         {COMPANION: app(COMPANION, "User")}),
        ("no ids: every app of the type", {"ApplicationType": "System"}, every_system_app),
        ("no options: every app", None, {**every_system_app, COMPANION: app(COMPANION, "User")}),
        ("ReturnAttributes limits what is answered", {"BundleIDs": [COMPANION], "ReturnAttributes": ["CFBundleIdentifier"]},
         {COMPANION: {"CFBundleIdentifier": COMPANION}}),
        ("CFBundleIdentifier comes always", {"BundleIDs": [COMPANION], "ReturnAttributes": ["ApplicationType"]},
         {COMPANION: app(COMPANION, "User")}),
        ("an attribute the phone has not", {"BundleIDs": ["com.apple.Preferences"], "ReturnAttributes": ["Path"]},
         {"com.apple.Preferences": {"CFBundleIdentifier": "com.apple.Preferences"}}),
    ]
    for description, options, expected in cases:
        reply = lookup(options)
        check(reply == {"LookupResult": expected, "Status": "Complete"}, "Lookup, %s: %r" % (description, reply))
    for description, options in (("ids not in an array", {"BundleIDs": COMPANION}),
                                 ("a number among the attributes", {"ReturnAttributes": ["CFBundleIdentifier", 7]})):
        reply = lookup(options)
        check(reply.get("Error") == "LookupFailed" and "LookupResult" not in reply, "Lookup, %s: %r" % (description, reply))
    reply = lookup({"BundleIDs": [COMPANION]})
    check(reply.get("LookupResult", {}).get(COMPANION) == app(COMPANION, "User"), "a refused Lookup ends nothing: %r" % reply)
    # Browse takes ReturnAttributes as Lookup does.
    framed_send(proxy, {"Command": "Browse", "ClientOptions": {"ApplicationType": "User",
                                                                "ReturnAttributes": ["CFBundleIdentifier"]}})
    listed = []
    while True:
        page = framed_receive(proxy)
        if page.get("Status") != "BrowsingApplications":
            break
        listed += page.get("CurrentList", [])
    check(listed == [{"CFBundleIdentifier": COMPANION}] and page.get("Status") == "Complete",
          "Browse with ReturnAttributes: %r %r" % (listed, page))


def main():
    phone_tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="ruvo-usbmux-test-")
    env = dict(os.environ, RUVO_PHONE_HUB=os.path.join(root, "hub"))
    env.pop("XDG_STATE_HOME", None)
    sock_path = os.path.join(root, "usbmuxd")
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sock_path
    phone = os.path.join(root, "phone")
    server = None

    def tool(*args):
        return subprocess.run([phone_tool, *args], env=env, capture_output=True, text=True)

    def idevice(*args, **variables):
        return subprocess.run(list(args), env=dict(env, **variables), capture_output=True, text=True, timeout=30)

    try:
        tool("init", phone, "--name", NAME)
        tool("plug", phone)
        udid = tool("status", phone).stdout.split("udid: ")[1].split()[0]
        server = subprocess.Popen([phone_tool, "serve-usbmux", sock_path], env=dict(env, TZ=ZONE),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(wait_for(lambda: os.path.exists(sock_path)), "the socket appears")

        # Debian's tools.
        result = idevice("idevice_id", "-l")
        check(result.returncode == 0 and result.stdout.split() == [udid], "idevice_id -l: %r" % result.stdout)
        result = idevice("ideviceinfo", "-u", udid, "-k", "DeviceName")
        check(result.returncode == 0 and result.stdout == "Usbmux \"Phone\" [1]\n", "DeviceName: %r" % result.stdout)
        result = idevice("ideviceinfo", "-u", udid, "-k", "ProductVersion")
        check(result.returncode == 0 and result.stdout == "16.7.2\n", "ProductVersion: %r" % result.stdout)
        result = idevice("ideviceinfo", "-u", udid)
        check(result.returncode == 0 and ("UniqueDeviceID: %s\n" % udid) in result.stdout, "dump: %r" % result.stdout)
        check_time_and_values(idevice, udid)

        # A listener, kept open through everything below.
        listener = Usbmux(sock_path)
        check(listener.request({"MessageType": "Listen"}).get("Number") == 0, "Listen answers 0")
        _, attached = listener.receive()
        check(attached.get("MessageType") == "Attached" and attached["Properties"]["SerialNumber"] == udid,
              "Listen reports the plugged phone: %r" % attached)
        device_id = attached["DeviceID"]

        # Garbage ends only its own connection.
        for junk in (struct.pack("<IIII", 0xFFFFFFFF, 1, 8, 1), struct.pack("<IIII", 40, 1, 8, 1) + b"x" * 24,
                     struct.pack("<IIII", 16, 1, 8, 1), b"\x00" * 3, struct.pack("<IIII", 32, 7, 8, 1) + b"y" * 16):
            raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            raw.settimeout(WAIT)
            raw.connect(sock_path)
            raw.sendall(junk)
            if len(junk) >= 16:
                check(raw.recv(1) == b"", "garbage %r closes its connection" % junk[:16])
            raw.close()
        check(idevice("idevice_id", "-l").stdout.split() == [udid], "the stand-in serves on after garbage")
        client = Usbmux(sock_path)
        check(client.request({"MessageType": "Unheard"}).get("Number") == 1, "an unknown MessageType answers 1")
        check(client.request({"MessageType": "ReadPairRecord", "PairRecordID": "nobody"}).get("Number") == 2,
              "no pair record for an unknown phone")
        buid = client.request({"MessageType": "ReadBUID"}).get("BUID")

        def stored_record():
            reply = client.request({"MessageType": "ReadPairRecord", "PairRecordID": udid})
            return plistlib.loads(reply["PairRecordData"]) if "PairRecordData" in reply else reply.get("Number")

        def phone_pairings():
            folder = os.path.join(phone, "lockdown", "pairings")
            return set(os.listdir(folder)) if os.path.isdir(folder) else set()

        # The stand-in paired the trusted phone itself: a whole record, the phone knows its host.
        record = stored_record()
        check(isinstance(record, dict) and record.get("SystemBUID") == buid and record.get("HostID") and
              all(record.get(k, b"").startswith(b"-----BEGIN") for k in
                  ("DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate", "RootPrivateKey")),
              "the stand-in's pair record: %r" % record)
        check(record["HostID"] in phone_pairings(), "the phone paired with the stand-in's host")
        records = os.path.join(root, "hub", ".pair-records")
        check(os.stat(records).st_mode & 0o777 == 0o700 and
              os.stat(os.path.join(records, udid + ".plist")).st_mode & 0o777 == 0o600, "the store is private")
        _, number = connect(sock_path, device_id + 1000, 62078)
        check(number == 2, "Connect to an unknown device answers 2")
        _, number = connect(sock_path, device_id, 1234)
        check(number == 3, "Connect to a port nobody serves answers 3")

        def start_session(rec, host_id=None):
            return usbmux_client.start_session(sock_path, device_id, rec, host_id)

        # Lockdown by hand, through to installation_proxy.
        lockdown, _ = connect(sock_path, device_id, 62078)
        framed_send(lockdown, {"Request": "StartService", "Service": "com.apple.afc"})
        check(framed_receive(lockdown).get("Error") == "SessionInactive", "StartService needs a session")
        framed_send(lockdown, {"Request": "StartSession", "HostID": "WRONG", "SystemBUID": buid})
        check(framed_receive(lockdown).get("Error") == "InvalidHostID", "a wrong HostID starts no session")
        framed_send(lockdown, {"Request": "Nonsense"})
        reply = framed_receive(lockdown)
        check(reply.get("Error") == "InvalidRequest" and reply.get("Request") == "Nonsense", "unknown: %r" % reply)
        framed_send(lockdown, {"Request": "GetValue", "Key": "NoSuchKey"})
        check(framed_receive(lockdown).get("Error") == "MissingValue", "an unknown key is MissingValue")
        framed_send(lockdown, {"Request": "GetValue", "Domain": "com.apple.disk_usage"})
        check(framed_receive(lockdown).get("Error") == "MissingValue", "a domain the phone keeps nothing in")
        # Every value of the whole set answers alone, the same (the clock has moved on meanwhile).
        framed_send(lockdown, {"Request": "GetValue"})
        everything = framed_receive(lockdown).get("Value", {})
        check(set(everything) >= set(CLIENT_KEYS), "GetValue without a key answers the whole set: %r" % sorted(everything))
        for key, value in everything.items():
            framed_send(lockdown, {"Request": "GetValue", "Key": key})
            reply = framed_receive(lockdown)
            alone = reply.get("Value")
            if key == "TimeIntervalSince1970":
                same = isinstance(alone, float) and abs(alone - value) < CLOCK_SLACK
            else:
                same = alone == value
            check(reply.get("Key") == key and same, "GetValue %s answers as in the whole set: %r" % (key, reply))
        framed_send(lockdown, {"Request": "StartSession", "HostID": record["HostID"], "SystemBUID": buid})
        reply = framed_receive(lockdown)
        check(reply.get("EnableSessionSSL") is True and reply.get("SessionID"), "session: %r" % reply)
        lockdown = tls_with(lockdown, record)
        framed_send(lockdown, {"Request": "StartService", "Service": "com.apple.nothing"})
        check(framed_receive(lockdown).get("Error") == "InvalidService", "an unknown service is InvalidService")
        framed_send(lockdown, {"Request": "StartService", "Service": "com.apple.mobile.installation_proxy"})
        reply = framed_receive(lockdown)
        port = reply.get("Port")
        check(port and reply.get("EnableServiceSSL") is False, "installation_proxy: %r" % reply)
        proxy, _ = connect(sock_path, device_id, port)
        check(proxy is not None, "the service port takes a connection")
        _, number = connect(sock_path, device_id, port)
        check(number == 3, "a service port takes one connection only")
        apps = {}
        if proxy:
            framed_send(proxy, {"Command": "Browse", "ClientOptions": {"ApplicationType": "Any"}})
            while True:
                page = framed_receive(proxy)
                if page.get("Status") == "Complete":
                    break
                for app in page.get("CurrentList", []):
                    apps[app["CFBundleIdentifier"]] = app["ApplicationType"]
        check(apps.get("com.mrz4.ringtone.pid40ch1") == "User" and apps.get("com.apple.Preferences") == "System",
              "Browse lists the apps: %r" % apps)
        if proxy:
            # Debian's ideviceinstaller (1.1.1) never asks Lookup, so the raw client does.
            check_lookup(proxy)

        # A client that goes on in plain text after StartSession is cut off.
        plain, reply = start_session(record)
        check(reply.get("EnableSessionSSL") is True, "a second session: %r" % reply)
        framed_send(plain, {"Request": "StartService", "Service": "com.apple.afc"})
        plain.settimeout(WAIT)
        try:
            left = plain.recv(1 << 16)
        except OSError:
            left = b""
        check(left == b"" or left[:1] == b"\x15", "plain text inside the session ends the stream: %r" % left[:32])

        # Debian's idevicepair, and what each step leaves in the store and on the phone.
        result = idevice("idevicepair", "-u", udid, "validate")
        check(result.returncode == 0 and "SUCCESS" in result.stdout, "validate: %r %r" % (result.stdout, result.stderr))
        result = idevice("idevicepair", "-u", udid, "unpair")
        check(result.returncode == 0 and "SUCCESS" in result.stdout, "unpair: %r %r" % (result.stdout, result.stderr))
        check(stored_record() == 2, "unpair deletes the stored record")
        check(record["HostID"] not in phone_pairings(), "unpair: the phone forgets the host")
        _, reply = start_session(record)
        check(reply.get("Error") == "InvalidHostID", "a forgotten host starts no session: %r" % reply)
        result = idevice("idevicepair", "-u", udid, "pair")
        check(result.returncode == 0 and "SUCCESS" in result.stdout, "pair: %r %r" % (result.stdout, result.stderr))
        _, notice = listener.receive()
        check(notice == {"MessageType": "Paired", "DeviceID": device_id}, "a saved record announces Paired: %r" % notice)
        paired = stored_record()
        check(isinstance(paired, dict) and paired.get("HostID") != record["HostID"] and
              isinstance(paired.get("EscrowBag"), bytes) and paired["HostID"] in phone_pairings(),
              "pair keeps the client's record with the phone's EscrowBag: %r" % paired)
        result = idevice("idevicepair", "-u", udid, "validate")
        check(result.returncode == 0 and "SUCCESS" in result.stdout, "validate after pair: %r" % result.stdout)
        # A host naming a paired HostID with another host's certificate is cut off in the handshake.
        if isinstance(paired, dict):
            impostor, reply = start_session(paired)
            try:
                inside = tls_with(impostor, record)
                framed_send(inside, {"Request": "GetValue", "Key": "DeviceName"})
                impostor_ok = framed_receive(inside) is not None
            except (OSError, EOFError, ValueError):
                impostor_ok = False
            check(not impostor_ok, "another host's certificate is refused")
        for args, expect in ((["ideviceinfo", "-u", udid, "-k", "DeviceName"], "Usbmux \"Phone\" [1]\n"),
                             (["idevicename", "-u", udid], "Usbmux \"Phone\" [1]\n")):
            result = idevice(*args)
            check(result.returncode == 0 and result.stdout == expect, "%s in TLS: %r %r" %
                  (args[0], result.stdout, result.stderr))
        result = idevice("ideviceinstaller", "-u", udid, "-l")
        check(result.returncode == 0 and "com.mrz4.ringtone.pid40ch1" in result.stdout,
              "ideviceinstaller -l: %r %r" % (result.stdout, result.stderr))

        # ifuse (Debian's), written for real phones: the media area, the app's Documents at the
        # mount's root (read and written), and the whole container. Skipped where FUSE cannot mount.
        mount = os.path.join(root, "mnt")
        os.makedirs(mount)
        documents = os.path.join(phone, "containers", "com.mrz4.ringtone.pid40ch1", "Documents")
        with open(os.path.join(documents, "Heartbeat.txt"), "w") as f:
            f.write("alive\n")
        mounted = idevice("ifuse", "-u", udid, "--documents", "com.mrz4.ringtone.pid40ch1", mount)
        if mounted.returncode != 0 and ("fuse" in mounted.stderr.lower() or not os.path.exists("/dev/fuse")):
            print("NOTE: ifuse cannot mount here (%r); its checks are skipped" % mounted.stderr.strip())
        else:
            try:
                check(mounted.returncode == 0, "ifuse --documents: %r" % mounted.stderr)
                check(sorted(os.listdir(mount)) == ["Heartbeat.txt"], "Documents at the mount's root: %r" %
                      os.listdir(mount))
                with open(os.path.join(mount, "Heartbeat.txt")) as f:
                    check(f.read() == "alive\n", "read through ifuse")
                with open(os.path.join(mount, "Request.txt"), "w") as f:
                    f.write("asked\n")
            finally:
                subprocess.run(["fusermount", "-u", mount], capture_output=True)
            with open(os.path.join(documents, "Request.txt")) as f:
                check(f.read() == "asked\n", "written through ifuse into Documents")
            for args, expect in ((["--container", "com.mrz4.ringtone.pid40ch1"], "Documents"), ([], "iTunes_Control")):
                mounted = idevice("ifuse", "-u", udid, *args, mount)
                try:
                    check(mounted.returncode == 0 and expect in os.listdir(mount),
                          "ifuse %r: %r %r" % (args, mounted.stderr, os.listdir(mount)))
                finally:
                    subprocess.run(["fusermount", "-u", mount], capture_output=True)

        # Unplug: the phone's streams end and the listener hears it go.
        tool("unplug", phone)
        _, detached = listener.receive()
        check(detached == {"MessageType": "Detached", "DeviceID": device_id}, "Detached: %r" % detached)
        lockdown.settimeout(WAIT)
        check(lockdown.recv(1) == b"", "unplugging ends the lockdown stream")
        if proxy:
            proxy.settimeout(WAIT)
            check(proxy.recv(1) == b"", "unplugging ends the service stream")
        check(idevice("idevice_id", "-l").stdout.strip() == "", "an unplugged phone is not listed")

        # An untrusted phone: the tools fail, the stand-in serves on; trusting sends Paired.
        tool("untrust", phone)
        tool("plug", phone)
        _, attached = listener.receive()
        check(attached.get("MessageType") == "Attached" and attached["DeviceID"] != device_id,
              "a new DeviceID at each attach: %r" % attached)
        result = idevice("ideviceinfo", "-u", udid, "-k", "DeviceName")
        check(result.returncode != 0, "ideviceinfo fails on an untrusted phone: %r" % result.stdout)
        check(idevice("idevice_id", "-l").stdout.split() == [udid], "the stand-in serves on")
        result = idevice("idevicepair", "-u", udid, "pair")
        check(result.returncode != 0 and stored_record() == paired, "pair waits for the phone's trust: %r %r" %
              (result.stdout, result.stderr))
        tool("trust", phone)
        _, paired = listener.receive()
        check(paired == {"MessageType": "Paired", "DeviceID": attached["DeviceID"]}, "Paired: %r" % paired)

        # The command line: a second server, a path too long, the end.
        second = subprocess.run([phone_tool, "serve-usbmux", sock_path], env=env, capture_output=True, text=True)
        check(second.returncode == 1 and second.stdout == "" and
              second.stderr == "ruvo-phone: serve-usbmux: a server already answers at %s\n" % sock_path,
              "second server: %d %r %r" % (second.returncode, second.stdout, second.stderr))
        long_path = os.path.join(root, "s" * 120)
        result = subprocess.run([phone_tool, "serve-usbmux", long_path], env=env, capture_output=True, text=True)
        check(result.returncode == 2 and result.stdout == "" and result.stderr ==
              "ruvo-phone: serve-usbmux: the socket path is too long for a Unix socket: %s\n" % long_path,
              "long path: %d %r" % (result.returncode, result.stderr))
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=WAIT)
        check(server.returncode == 0 and out == "" and err == "", "SIGTERM: %d %r %r" % (server.returncode, out, err))
        check(not os.path.exists(sock_path), "the socket is removed")
        server = None

        # A stale socket file is replaced.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(sock_path)
        stale.close()
        server = subprocess.Popen([phone_tool, "serve-usbmux", sock_path], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(wait_for(lambda: idevice("idevice_id", "-l").stdout.split() == [udid]),
              "a stale socket is replaced and serves")
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
