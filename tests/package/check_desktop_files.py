"""The desktop entry and the AppStream metainfo as desktops and software centres read them.

Usage: check_desktop_files.py entry DESKTOP_FILE
       check_desktop_files.py metainfo METAINFO_FILE DESKTOP_FILE
       check_desktop_files.py wm-class DESKTOP_FILE RUVO
A validator that is not installed skips the check (status 77) with a line that names its package.
"""
import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import script_checks  # noqa: E402

check = script_checks.check
SKIPPED = 77


def tool(name, package):
    path = shutil.which(name)
    if path is None:
        print("skipped: %s is not installed (Debian package %s)" % (name, package))
    return path


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    return entry["Desktop Entry"]


def check_entry(path):
    """desktop-file-validate says nothing at all (no error, warning or hint); one main category."""
    validate = tool("desktop-file-validate", "desktop-file-utils")
    if validate is None:
        return SKIPPED
    result = subprocess.run([validate, path], capture_output=True, text=True)
    check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
          "desktop-file-validate: status %d: %s%s" % (result.returncode, result.stdout, result.stderr))
    entry = desktop_entry(path)
    main = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
            "Office", "Science", "Settings", "System", "Utility"}
    categories = [c for c in entry.get("Categories", "").split(";") if c in main]
    check(len(categories) == 1, "one main category: %r" % categories)
    for key in ("Name[zh_CN]", "Comment[zh_CN]", "StartupWMClass"):
        check(entry.get(key, "") != "", "the entry has %s" % key)
    return 0


def check_metainfo(path, desktop):
    """appstreamcli validate --no-net passes; the component launches this desktop entry."""
    validate = tool("appstreamcli", "appstream")
    if validate is None:
        return SKIPPED
    result = subprocess.run([validate, "validate", "--no-net", path], capture_output=True, text=True)
    check(result.returncode == 0, "appstreamcli validate --no-net: status %d:\n%s%s"
          % (result.returncode, result.stdout, result.stderr))
    print(result.stdout, end="")
    root = ElementTree.parse(path).getroot()
    launchables = [l.text for l in root.iter("launchable") if l.get("type") == "desktop-id"]
    check(launchables == [os.path.basename(desktop)], "launchable desktop-id: %r" % launchables)
    check(root.findtext("id") + ".desktop" == os.path.basename(desktop), "the id is the desktop entry's name")
    shots = [i.text for i in root.iter("image")]
    check(len(shots) == 5 and all(s.startswith("https://") for s in shots), "five screenshots: %r" % shots)
    return 0


def check_wm_class(desktop, ruvo):
    """The window's X11 class (what xprop WM_CLASS shows) is the entry's StartupWMClass, so a
    desktop matches the running window to its launcher. Run under xvfb-run and dbus-run-session."""
    if tool("xprop", "x11-utils") is None or tool("xdotool", "xdotool") is None:
        return SKIPPED
    wanted = desktop_entry(desktop).get("StartupWMClass", "")
    root = tempfile.mkdtemp(prefix="ruvo-wm-class-")
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
               RUVO_PHONE_HUB=os.path.join(root, "hub"), RUVO_NO_REPORT="1", RUVO_DEVICE_DRIVER="virtual")
    env.pop("XDG_STATE_HOME", None)
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    assistant = subprocess.Popen([ruvo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    classes = []
    try:
        end = time.monotonic() + 30
        while time.monotonic() < end and not classes:
            found = subprocess.run(["xdotool", "search", "--pid", str(assistant.pid), "--name", "zive"],
                                   capture_output=True, text=True)
            for window in found.stdout.split():
                prop = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True)
                # WM_CLASS(STRING) = "instance", "class"; empty until the window has been realised.
                if "=" in prop.stdout:
                    value = [part.strip().strip('"') for part in prop.stdout.split("=", 1)[1].split(",")]
                    if any(value):
                        classes.append(value)
            time.sleep(0.2)
    finally:
        assistant.terminate()
        assistant.wait()
        shutil.rmtree(root, ignore_errors=True)
    check(classes != [], "the window showed")
    for instance_and_class in classes:
        check(instance_and_class[-1] == wanted, "WM_CLASS %r, StartupWMClass %r" % (instance_and_class, wanted))
    return 0


def main():
    what = sys.argv[1]
    if what == "entry":
        status = check_entry(sys.argv[2])
    elif what == "metainfo":
        status = check_metainfo(sys.argv[2], sys.argv[3])
    elif what == "wm-class":
        status = check_wm_class(sys.argv[2], sys.argv[3])
    else:
        print("unknown check %r" % what)
        return 2
    if status == SKIPPED:
        return SKIPPED
    return 1 if script_checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
