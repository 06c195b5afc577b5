#!/usr/bin/env python3
"""Ringtones through the phone's ringtone registry, on phones whose sync agent refuses this computer
(`ruvo-phone sync-agent DIR closed`): the assistant over usbmux end to end with Debian's ifuse,
plistutil and idevicenotificationproxy as the phone's other clients; ruvo-tool through the virtual
driver; an add or delete killed at each of its steps; the assistant's journal across a kill; and the
sync lock held by another AFC client.

usage: test_registry_route.py RUVO RUVO_TOOL RUVO_PHONE
"""

import os
import plistlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

import script_checks
import usbmux_client

WAIT = 30.0
check = script_checks.check
failures = script_checks.failures

COMPANION = "com.mrz4.ringtone.pid40ch1"
REGISTRY = os.path.join("iTunes_Control", "iTunes", "Ringtones.plist")
TONES = os.path.join("iTunes_Control", "Ringtones")
ROUTE_LINE = ("ringtones: the phone's sync agent refused this computer; ringtones go through the phone's "
              "ringtone registry")
BUSY = "ruvo-tool: the phone is busy syncing with another computer\n"
WILL_START = "com.apple.itunes-mobdev.syncWillStart"
DID_FINISH = "com.apple.itunes-mobdev.syncDidFinish"
SYNC_NAMES = [WILL_START, "com.apple.itunes-mobdev.syncLockRequest", "com.apple.itunes-mobdev.syncDidStart",
              DID_FINISH]
# A name only this test posts: the observer has registered once it relays it.
PROBE = "org.ruvo.test.observer-ready"


def wait_for(condition, bound=WAIT):
    return script_checks.wait_for(condition, bound)


class Running:
    """A started program whose output lines are gathered as they come, so that a test can wait for
    one while the program runs."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        errors="replace")
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._gather, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _gather(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def said(self, text):
        """Whether a line of standard error holds the text."""
        return any(text in line for line in list(self.err))

    def end(self, sig=None):
        """Sends the signal (when one is given and the program still runs), waits for its end and
        for its output; its exit status."""
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return self.process.returncode


def media_files(phone):
    """Every file of the phone's media area, by path relative to it, with its bytes."""
    media = os.path.join(phone, "media")
    files = {}
    for folder, _, names in os.walk(media):
        for name in names:
            path = os.path.join(folder, name)
            files[os.path.relpath(path, media)] = file_bytes(path)
    return files


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def temporaries(phone):
    return sorted(path for path in media_files(phone) if re.match(r"\.ruvo-.*\.part$", os.path.basename(path)))


def registry_bytes(phone):
    try:
        with open(os.path.join(phone, "media", REGISTRY), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_registry(data, scratch):
    """The registry's tree as Python's plistlib reads it, after checking that Debian's plistutil
    (libplist) reads it the same; None when either cannot."""
    try:
        tree = plistlib.loads(data)
    except (plistlib.InvalidFileException, ValueError, TypeError):
        return None
    if not check(data.startswith(b"bplist00"), "the registry is a binary property list: %r" % data[:16]):
        return None
    path = os.path.join(scratch, "registry.plist")
    with open(path, "wb") as f:
        f.write(data)
    result = subprocess.run(["plistutil", "-i", path, "-f", "xml"], capture_output=True)
    try:
        theirs = plistlib.loads(result.stdout)
    except (plistlib.InvalidFileException, ValueError):
        theirs = None
    if not check(result.returncode == 0 and theirs == tree,
                 "plistutil reads the registry as plistlib does: %r" % result.stderr):
        return None
    return tree


def entries(tree):
    return tree.get("Ringtones") if isinstance(tree, dict) else None


def main():
    ruvo, tool, phone_tool = sys.argv[1:4]
    root = tempfile.mkdtemp(prefix="ruvo-registry-test-")
    sock = os.path.join(root, "usbmuxd")
    scratch = os.path.join(root, "scratch")
    state = os.path.join(root, "state")
    env = dict(os.environ, RUVO_PHONE_HUB=os.path.join(root, "hub"), HOME=os.path.join(root, "home"),
               XDG_STATE_HOME=state, XDG_RUNTIME_DIR=os.path.join(root, "run"),
               USBMUXD_SOCKET_ADDRESS="UNIX:" + sock, RUVO_NO_REPORT="1")
    env.pop("RUVO_RINGTONE_ROUTE", None)
    env.pop("RUVO_TEST_REGISTRY_PAUSE", None)
    os.makedirs(env["HOME"])
    os.makedirs(scratch)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    started = []
    phones = []

    def start(args, driver, **extra):
        running = Running(args, dict(env, RUVO_DEVICE_DRIVER=driver, **extra))
        started.append(running)
        return running

    def phone(*args):
        return subprocess.run([phone_tool, *args], env=env, capture_output=True, text=True, timeout=120)

    def run_tool(driver, *args, **extra):
        return subprocess.run([tool, *args], env=dict(env, RUVO_DEVICE_DRIVER=driver, **extra), capture_output=True,
                              text=True, timeout=120)

    def new_phone(name):
        """A phone whose sync agent refuses this computer, plugged in alone."""
        path = os.path.join(root, name)
        phone("init", path, "--name", name)
        phone("sync-agent", path, "closed")
        for other in phones:
            phone("unplug", other)
        phone("plug", path)
        phones.append(path)
        status = phone("status", path).stdout
        check("sync agent: closed" in status.splitlines(), "the phone's agent is closed: %r" % status)
        udid = re.search(r"^udid: (\S+)$", status, re.M).group(1)
        # The stand-in looks at the hub a few times a second: it serves this phone alone from here on.
        check(wait_for(lambda: listed() == [udid]), "the stand-in lists the phone alone: %r" % listed())
        return path, udid

    def listed():
        reply = usbmux_client.Usbmux(sock).request({"MessageType": "ListDevices"})
        return [device.get("Properties", {}).get("SerialNumber") for device in reply.get("DeviceList", [])]

    def notifications(path):
        return [line.split("\t", 1)[1] for line in phone("notifications", path).stdout.splitlines() if "\t" in line]

    def library_check(path):
        result = phone("check", path)
        return result.returncode, result.stdout.splitlines()

    def listing(path):
        """The tones the phone's Settings list: title -> (persistent id, file name)."""
        tones = {}
        for line in phone("ringtones", path).stdout.splitlines():
            pid, title, name, _ms = line.split("\t")
            tones[title] = (pid, name)
        return tones

    def tone_file(name, size):
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + size) % 256 for i in range(size)))
        return path

    server = start([phone_tool, "serve-usbmux", sock], "virtual")
    check(wait_for(lambda: os.path.exists(sock)), "the stand-in's socket")

    try:
        # 1. The assistant over usbmux, as with a real iPhone that refuses it a sync session: the
        # companion app's commands answered, the registry as Debian's ifuse and plistutil read it,
        # and the sync's notifications as Debian's idevicenotificationproxy observes them.
        usb_phone, usb_udid = new_phone("usb")
        check(subprocess.run(["idevice_id", "-l"], env=env, capture_output=True, text=True).stdout == usb_udid + "\n",
              "Debian's idevice_id lists the phone")
        observer = start(["stdbuf", "-oL", "idevicenotificationproxy", "-u", usb_udid, "observe", WILL_START,
                          DID_FINISH, PROBE], "usb")

        def observed(name):
            return ("> " + name) in observer.out

        def probe_seen():
            subprocess.run(["idevicenotificationproxy", "-u", usb_udid, "post", PROBE], env=env, capture_output=True)
            return wait_for(lambda: observed(PROBE), 3)

        check(wait_for(probe_seen), "the observer hears the phone's notifications: %r %r" %
              (observer.out, observer.err))

        assistant = start([ruvo, "--headless", "--usb", "--no-report"], "usb")
        heartbeat = os.path.join(usb_phone, "containers", COMPANION, "Documents", "PCConnection", "Heartbeat")
        check(wait_for(lambda: os.path.exists(heartbeat)), "the app's heartbeat over usbmux: %r" % assistant.err)
        tone = tone_file("bell.m4r", 5000)
        tone_bytes = file_bytes(tone)
        result = phone("request", usb_phone, "addring", tone, "Over USB", "7")
        check('"Command":"addring","Code":1,' in result.stdout, "addring: %r %r" % (result.stdout, assistant.err))
        tones = listing(usb_phone)
        check("Over USB" in tones, "the tone is listed: %r" % tones)
        pid, tone_name = tones.get("Over USB", ("0", ""))
        check(re.fullmatch(r"[A-Z]{4}\.m4r", tone_name), "the tone's name is four capitals: %r" % tone_name)
        result = phone("request", usb_phone, "getring")
        check('"Code":1' in result.stdout and "Over USB" in result.stdout and pid in result.stdout,
              "getring lists the tone: %r" % result.stdout)
        check(wait_for(lambda: observed(WILL_START) and observed(DID_FINISH)),
              "the observer saw the add's sync start and finish: %r" % observer.out)

        mount = os.path.join(root, "mnt")
        os.makedirs(mount)
        ifuse_note = []

        def through_ifuse():
            """The registry's bytes and the tone files' bytes by name, as ifuse shows the media area;
            None when FUSE cannot mount here (then the phone's folder is read directly)."""
            if ifuse_note:
                return None
            mounted = subprocess.run(["ifuse", "-u", usb_udid, mount], env=env, capture_output=True, text=True)
            if mounted.returncode != 0 and ("fuse" in mounted.stderr.lower() or not os.path.exists("/dev/fuse")):
                ifuse_note.append(mounted.stderr.strip())
                print("NOTE: ifuse cannot mount here (%r); the registry is read from the phone's folder" %
                      mounted.stderr.strip())
                return None
            if not check(mounted.returncode == 0, "ifuse: %r" % mounted.stderr):
                return None
            try:
                data = file_bytes(os.path.join(mount, REGISTRY))
                names = sorted(os.listdir(os.path.join(mount, TONES)))
                tone_data = {name: file_bytes(os.path.join(mount, TONES, name)) for name in names
                             if name.endswith(".m4r")}
                return data, tone_data
            finally:
                subprocess.run(["fusermount", "-u", mount], capture_output=True)

        def phone_side():
            folder = os.path.join(usb_phone, "media", TONES)
            return registry_bytes(usb_phone), {name: file_bytes(os.path.join(folder, name))
                                               for name in os.listdir(folder) if name.endswith(".m4r")}

        seen = through_ifuse() or phone_side()
        tree = read_registry(seen[0], scratch)
        entry = (entries(tree) or {}).get(tone_name)
        check(entry is not None and entry.get("Name") == "Over USB" and str(entry.get("PID")) == pid and
              entry.get("Total Time") == 7000 and entry.get("Protected Content") is False and
              re.fullmatch(r"[0-9A-F]{16}", entry.get("GUID", "")),
              "the registry's entry of the tone: %r" % tree)
        check(seen[1] == {tone_name: tone_bytes}, "the tone file holds the app's bytes: %r" % list(seen[1]))

        result = phone("request", usb_phone, "delring", pid)
        check('"Command":"delring","Code":1,' in result.stdout, "delring: %r" % result.stdout)
        seen = through_ifuse() or phone_side()
        tree = read_registry(seen[0], scratch)
        check(entries(tree) == {} and seen[1] == {}, "the entry and the file are gone: %r %r" % (tree, list(seen[1])))
        check(library_check(usb_phone) == (0, []), "the library agrees with itself")
        said = [line for line in assistant.err if ROUTE_LINE in line]
        check(len(said) == 1, "the route is told once for the attachment: %r" % assistant.err)
        syncs = ("> " + WILL_START, "> " + DID_FINISH)
        check(wait_for(lambda: len([line for line in observer.out if line in syncs]) >= 4),
              "the observer saw the delete's sync too: %r" % observer.out)
        observer.end(signal.SIGINT)
        check([line for line in observer.out if line.startswith("> ") and line != "> " + PROBE] ==
              ["> " + WILL_START, "> " + DID_FINISH] * 2,
              "the observer saw each operation start and finish: %r" % observer.out)
        # Plugged in again, the phone is a new attachment: its sync agent is asked again, and the
        # route told again.
        waited = len([line for line in assistant.err if line.endswith("panel: waiting")])
        phone("unplug", usb_phone)
        check(wait_for(lambda: len([line for line in assistant.err if line.endswith("panel: waiting")]) > waited),
              "the assistant sees the phone go: %r" % assistant.err[-3:])
        phone("plug", usb_phone)
        result = phone("request", usb_phone, "addring", tone, "Again", "2")
        check('"Command":"addring","Code":1,' in result.stdout, "addring after a replug: %r" % result.stdout)
        check(list(listing(usb_phone)) == ["Again"], "the tone is listed: %r" % listing(usb_phone))
        check(assistant.end(signal.SIGTERM) == 0, "the assistant ends with 0")
        said = [line for line in assistant.err if ROUTE_LINE in line]
        check(len(said) == 2, "the route is told once for each attachment: %r" % said)

        # 2. ruvo-tool through the virtual driver: each operation in the sync lock's four
        # notifications, and a copy of the registry kept on this computer before each change.
        tool_phone, tool_udid = new_phone("tool")
        copies = os.path.join(state, "ruvo", "registry", tool_udid)
        posted = len(notifications(tool_phone))
        result = run_tool("virtual", "addring", tone_file("first.m4r", 3000), "First", "3")
        check(result.stdout == "TRUE\n" and result.returncode == 0, "addring: %r %r" % (result.stdout, result.stderr))
        first = listing(tool_phone).get("First")
        check(first is not None, "the tone is listed")
        check(notifications(tool_phone)[posted:] == SYNC_NAMES, "the add's notifications: %r" %
              notifications(tool_phone)[posted:])
        check(library_check(tool_phone) == (0, []), "consistent after the add: %r" % (library_check(tool_phone),))
        before = registry_bytes(tool_phone)
        result = run_tool("virtual", "addring", tone_file("second.m4r", 4000), "Second", "4")
        check(result.stdout == "TRUE\n", "a second addring: %r %r" % (result.stdout, result.stderr))
        kept = sorted(os.listdir(copies)) if os.path.isdir(copies) else []
        check(kept and stat.S_IMODE(os.stat(copies).st_mode) == 0o700, "the copies' folder is private: %r" % kept)
        check(kept and file_bytes(os.path.join(copies, kept[-1])) == before and
              stat.S_IMODE(os.stat(os.path.join(copies, kept[-1])).st_mode) == 0o600,
              "the newest copy is the registry before the change, private: %r" % kept)
        before = registry_bytes(tool_phone)
        posted = len(notifications(tool_phone))
        result = run_tool("virtual", "delring", first[0] if first else "0")
        check(result.stdout == "TRUE\n" and result.returncode == 0, "delring: %r %r" % (result.stdout, result.stderr))
        tones = listing(tool_phone)
        check("First" not in tones and "Second" in tones, "the deleted tone is no longer listed: %r" % tones)
        check(first is None or not os.path.exists(os.path.join(tool_phone, "media", TONES, first[1])),
              "its file is gone")
        check(notifications(tool_phone)[posted:] == SYNC_NAMES, "the delete's notifications: %r" %
              notifications(tool_phone)[posted:])
        check(library_check(tool_phone) == (0, []), "consistent after the delete: %r" % (library_check(tool_phone),))
        kept = sorted(os.listdir(copies))
        check(file_bytes(os.path.join(copies, kept[-1])) == before, "a copy before the delete")
        # Only the newest twenty copies stay: twenty more changes leave none of the earlier ones.
        earlier = set(kept)
        for n in range(20):
            run_tool("virtual", "addring", tone_file("many.m4r", 100 + n), "Many %d" % n, "1")
        kept = sorted(os.listdir(copies))
        check(len(kept) == 20 and not earlier & set(kept) and
              all(re.fullmatch(r"Ringtones-\d{8}T\d{6}\.\d{3}Z(-\d+)?\.plist", k) for k in kept),
              "the newest twenty copies are kept: %r" % kept)
        check(len(listing(tool_phone)) == 21, "every add is listed: %r" % listing(tool_phone))

        # A registry this program may not change is left as it is, and a copy of it kept here.
        good = registry_bytes(tool_phone)
        damaged = [
            ("not a property list", b"Ringtones? \x00\x01 not a plist"),
            ("Ringtones not a dictionary", plistlib.dumps({"Ringtones": ["A.m4r"]}, fmt=plistlib.FMT_BINARY)),
            ("an entry not a dictionary", plistlib.dumps({"Ringtones": {"A.m4r": "Name"}}, fmt=plistlib.FMT_BINARY)),
        ]
        for what, data in damaged:
            with open(os.path.join(tool_phone, "media", REGISTRY), "wb") as f:
                f.write(data)
            before = media_files(tool_phone)
            result = run_tool("virtual", "addring", tone_file("damaged.m4r", 900), "Damaged", "1")
            copy = re.fullmatch(r"ruvo-tool: the phone's ringtone registry is damaged: (\S+)\n", result.stderr)
            check(result.stdout == "FALSE\n" and result.returncode == 1 and copy is not None,
                  "%s: %r %r" % (what, result.stdout, result.stderr))
            if copy:
                check(os.path.dirname(copy.group(1)) == copies and file_bytes(copy.group(1)) == data,
                      "%s: the copy holds the registry's bytes: %r" % (what, copy.group(1)))
            check(media_files(tool_phone) == before, "%s: nothing on the phone changed" % what)
        with open(os.path.join(tool_phone, "media", REGISTRY), "wb") as f:
            f.write(good)

        # Forced through the sync agent that refuses, an add fails and the registry is not touched.
        before = media_files(tool_phone)
        posted = len(notifications(tool_phone))
        result = run_tool("virtual", "addring", tone_file("sync.m4r", 800), "Sync only", "1",
                          RUVO_RINGTONE_ROUTE="sync")
        check(result.stdout == "FALSE\n" and result.returncode == 1, "the sync route: %r" % result.stdout)
        check(media_files(tool_phone) == before and notifications(tool_phone)[posted:] == [],
              "the sync route leaves the registry alone: %r" % notifications(tool_phone)[posted:])

        # 3. An add killed at each step of the registry route: the registry is the old one until it
        # is renamed over, the new whole one after; a kill after the tone's rename and before the
        # registry's leaves the tone without its entry. The next add finds the lock free and removes
        # what the kill left (the temporary files, and the tone the stopped add had noted as
        # pending), so the library is consistent again.
        stop_phone, _ = new_phone("stops")
        run_tool("virtual", "addring", tone_file("base.m4r", 2000), "Base", "2")
        orphans = set()
        tone_part = os.path.join(TONES, ".ruvo-")
        registry_part = os.path.join("iTunes_Control", "iTunes", ".ruvo-")
        stops = [
            # step, driver, whether the registry has the new entry after the kill, whether the kill
            # leaves a tone file without an entry, the temporary file it leaves
            ("locked", "virtual", False, False, None),
            ("locked", "usb", False, False, None),
            ("tone-written", "virtual", False, False, tone_part),
            ("tone-renamed", "virtual", False, True, None),
            ("registry-written", "virtual", False, True, registry_part),
            ("registry-written", "usb", False, True, registry_part),
            ("registry-renamed", "virtual", True, False, None),
        ]
        for number, (step, driver, renamed, orphaned, part) in enumerate(stops):
            what = "a kill at %s (%s)" % (step, driver)
            old = registry_bytes(stop_phone)
            old_entries = entries(read_registry(old, scratch))
            old_tones = {name for name in os.listdir(os.path.join(stop_phone, "media", TONES)) if name.endswith(".m4r")}
            title = "Killed %d" % number
            adding = start([tool, "addring", tone_file("killed.m4r", 1500 + number), title, "2"], driver,
                           RUVO_TEST_REGISTRY_PAUSE=step, RUVO_RINGTONE_ROUTE="registry")
            if not check(wait_for(lambda: adding.said("registry: paused at " + step)),
                         "%s: the pause: %r" % (what, adding.err)):
                adding.end(signal.SIGKILL)
                continue
            adding.end(signal.SIGKILL)
            left = temporaries(stop_phone)
            check(len(left) == (1 if part else 0) and all(path.startswith(part) for path in left),
                  "%s: the temporary files left: %r" % (what, left))
            if part == registry_part and len(left) == 1:
                # The registry's temporary file is a whole one, as it would have been renamed over.
                written = entries(read_registry(file_bytes(os.path.join(stop_phone, "media", left[0])), scratch)) or {}
                check(set(old_entries) < set(written) and len(written) == len(old_entries) + 1,
                      "%s: the temporary registry is whole: %r" % (what, written))
            now = registry_bytes(stop_phone)
            tree = read_registry(now, scratch)
            check(tree is not None, "%s: the registry is readable" % what)
            now_entries = entries(tree) or {}
            if renamed:
                new = set(now_entries) - set(old_entries)
                check(len(new) == 1 and {k: now_entries[k] for k in old_entries} == old_entries and
                      now_entries[min(new)].get("Name") == title,
                      "%s: the new registry holds the old entries and the new one: %r" % (what, now_entries))
            else:
                check(now == old, "%s: the registry is the old one, byte for byte" % what)
            left = {name for name in os.listdir(os.path.join(stop_phone, "media", TONES))
                    if name.endswith(".m4r") and name not in now_entries} - old_tones
            check(len(left) == (1 if orphaned else 0), "%s: tone files without an entry: %r" % (what, left))
            orphans = left
            _, lines = library_check(stop_phone)
            check(lines == sorted("no entry: " + name for name in orphans),
                  "%s: only the kill's tone files lack entries: %r" % (what, lines))

            result = run_tool(driver, "addring", tone_file("next.m4r", 999), "After %d" % number, "1")
            check(result.stdout == "TRUE\n", "%s: the next add: %r %r" % (what, result.stdout, result.stderr))
            check(temporaries(stop_phone) == [], "%s: no temporary file is left: %r" % (what, temporaries(stop_phone)))
            status, lines = library_check(stop_phone)
            check(status == 0 and lines == [], "%s: the library after the next add: %r" % (what, lines))
            check(not any(os.path.exists(os.path.join(stop_phone, "media", TONES, name)) for name in orphans),
                  "%s: the kill's tone file is gone: %r" % (what, orphans))
            tones = listing(stop_phone)
            check(("After %d" % number) in tones and (title in tones) == renamed,
                  "%s: the listing: %r" % (what, sorted(tones)))

        # A delete killed once the registry no longer has the entries: the entry is gone, its file
        # stays without one until the next operation on the phone removes it.
        pid, name = listing(stop_phone).get("Base", ("0", "-"))
        deleting = start([tool, "delring", pid], "virtual", RUVO_TEST_REGISTRY_PAUSE="entries-removed")
        check(wait_for(lambda: deleting.said("registry: paused at entries-removed")),
              "the delete's pause: %r" % deleting.err)
        deleting.end(signal.SIGKILL)
        tree = read_registry(registry_bytes(stop_phone), scratch)
        check(tree is not None and name not in entries(tree) and "Base" not in listing(stop_phone),
              "the entry is gone after the kill")
        check(os.path.exists(os.path.join(stop_phone, "media", TONES, name)), "its file is still there")
        result = run_tool("virtual", "delring", pid)
        check(result.stdout == "TRUE\n", "deleting it again: %r %r" % (result.stdout, result.stderr))
        check(not os.path.exists(os.path.join(stop_phone, "media", TONES, name)), "the deleted tone's file is gone")
        result = run_tool("virtual", "addring", tone_file("last.m4r", 777), "Last", "1")
        check(result.stdout == "TRUE\n", "an add after it: %r" % result.stdout)
        status, lines = library_check(stop_phone)
        check(status == 0 and lines == [], "the library after the kills: %r" % lines)
        check(temporaries(stop_phone) == [], "no temporary file is left")

        # 4. The journal: the assistant killed in the middle of the app's add settles it at its next
        # start from the phone: killed after the registry was renamed over, the phone has the tone
        # and the request is answered without a second add; killed before, the add is carried out
        # once more, and the tone file of the first try, left without an entry, is removed.
        journal = os.path.join(state, "ruvo", "journal")

        def journal_entries():
            try:
                with open(journal) as f:
                    return f.read().splitlines()[1:]
            except FileNotFoundError:
                return []

        for step, done in (("registry-renamed", True), ("tone-renamed", False)):
            journal_phone, _ = new_phone("journal-" + step)
            assistant = start([ruvo, "--headless", "--no-report", "--virtual-phone", journal_phone], "virtual",
                              RUVO_TEST_REGISTRY_PAUSE=step)
            heartbeat = os.path.join(journal_phone, "containers", COMPANION, "Documents", "PCConnection", "Heartbeat")
            check(wait_for(lambda: os.path.exists(heartbeat)), "%s: the heartbeat: %r" % (step, assistant.err))
            request = start([phone_tool, "request", journal_phone, "addring", tone_file("once.m4r", 2500), "Once",
                             "2"], "virtual")
            check(wait_for(lambda: assistant.said("registry: paused at " + step)),
                  "%s: the assistant's pause: %r" % (step, assistant.err))
            assistant.end(signal.SIGKILL)
            check(any("\taddring\t" in line for line in journal_entries()), "%s: the add is in the journal" % step)
            check(request.process.poll() is None, "%s: the app has no answer yet" % step)
            check(list(listing(journal_phone)) == (["Once"] if done else []), "%s: the phone's tones" % step)
            first_try = set(os.listdir(os.path.join(journal_phone, "media", TONES)))
            assistant = start([ruvo, "--headless", "--no-report", "--virtual-phone", journal_phone], "virtual")
            check(request.end() == 0 and any('"Command":"addring","Code":1,' in line for line in request.out),
                  "%s: the app's add is answered done: %r %r" % (step, request.out, assistant.err))
            tones = listing(journal_phone)
            check(list(tones) == ["Once"], "%s: exactly one new ringtone: %r" % (step, tones))
            _, lines = library_check(journal_phone)
            check(lines == [], "%s: the library after the restart: %r" % (step, lines))
            check(done or not (first_try & set(os.listdir(os.path.join(journal_phone, "media", TONES)))),
                  "%s: the first try's tone file is gone" % step)
            check(wait_for(lambda: journal_entries() == []), "%s: the journal's entry left: %r" %
                  (step, journal_entries()))
            check(assistant.end(signal.SIGTERM) == 0, "%s: the assistant ends with 0" % step)

        # 5. The sync lock held by another AFC client over the stand-in: ruvo-tool (over usbmux and
        # through the virtual driver) waits its bound, says the phone is busy and changes nothing;
        # once the client lets it go (unlocks, closes, or its connection ends) the add goes through.
        lock_phone, lock_udid = new_phone("locked")
        check(wait_for(lambda: usbmux_client.device_id_of(sock, lock_udid) is not None), "the stand-in lists it")
        for release in ("unlock", "close", "disconnect"):
            stream = usbmux_client.start_service(sock, lock_udid, "com.apple.afc")
            if not check(stream is not None, "an AFC stream"):
                break
            afc = usbmux_client.Afc(stream)
            handle, code = afc.open("/com.apple.itunes.lock_sync", 2)
            check(handle is not None, "the lock file opens: %d" % code)
            check(afc.lock(handle, usbmux_client.AFC_LOCK_EX | usbmux_client.AFC_LOCK_NB) == 0, "the client locks")
            before = media_files(lock_phone)
            # Busy through both drivers once; each way of letting go is then shown by the add after it.
            for driver in (("usb", "virtual") if release == "unlock" else ()):
                result = run_tool(driver, "addring", tone_file("busy.m4r", 600), "Busy", "1",
                                  RUVO_SYNC_LOCK_TIMEOUT_MS="1500")
                check(result.stdout == "FALSE\n" and result.returncode == 1 and result.stderr == BUSY,
                      "%s while locked: %r %r" % (driver, result.stdout, result.stderr))
                check(media_files(lock_phone) == before, "%s: nothing on the phone changed" % driver)
            if release == "unlock":
                check(afc.lock(handle, usbmux_client.AFC_LOCK_UN | usbmux_client.AFC_LOCK_NB) == 0, "unlocked")
            elif release == "close":
                check(afc.close(handle) == 0, "closed")
            if release == "disconnect":
                stream.close()
            result = run_tool("usb", "addring", tone_file("free.m4r", 700), "Free " + release, "1",
                              RUVO_SYNC_LOCK_TIMEOUT_MS="5000")
            check(result.stdout == "TRUE\n", "after the client's %s: %r %r" % (release, result.stdout, result.stderr))
            if release != "disconnect":
                stream.close()
        check(sorted(listing(lock_phone)) == ["Free close", "Free disconnect", "Free unlock"],
              "only the adds after the release: %r" % listing(lock_phone))
        check(library_check(lock_phone) == (0, []), "consistent")

        check(server.end(signal.SIGTERM) == 0, "the stand-in ends with 0")
    finally:
        for running in started:
            if running.process.poll() is None:
                running.process.kill()
                running.process.wait()
        subprocess.run(["fusermount", "-u", os.path.join(root, "mnt")], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
