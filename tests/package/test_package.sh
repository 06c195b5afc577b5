#!/usr/bin/env bash
# The Debian package as a user gets it (make test-package): lintian finds no error and no warning
# that is not overridden with its reason; the package holds what it must and says what it needs;
# unpacked into a temporary root, its programs give their version and the assistant serves a
# virtual phone made by its own ruvo-phone, loading the support libraries, the module and the
# conversion helper from that root alone; and no file of it holds a path of the build machine.
# Usage: test_package.sh DEB BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tools/common.sh"

deb="$(realpath "$1")"
build="$(cd "$2" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
work="$(mktemp -d /tmp/ruvo-package-test.XXXXXX)"
assistant=
cleanup() {
    [ -n "$assistant" ] && kill "$assistant" 2>/dev/null && wait "$assistant" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "package: $deb (project version $version)"

# lintian: no error, and every warning fixed or overridden (usr/share/lintian/overrides/ruvo).
lintian_out="$work/lintian.txt"
if lintian --fail-on error,warning --show-overrides "$deb" >"$lintian_out" 2>&1; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL lintian:"
fi
sed 's/^/  lintian: /' "$lintian_out"

# The control fields: the project's version, a section, the libraries found by dpkg-shlibdeps
# and what is loaded at run time.
field() { dpkg-deb -f "$deb" "$1"; }
check "the package's version is the project's ($(field Version))" test "$(field Version)" = "$version"
check "the file is named ruvo_VERSION_ARCH.deb" test "$(basename "$deb")" = "ruvo_${version}_$(field Architecture).deb"
check "a section" test -n "$(field Section)"
check "a description" test "$(field Description | wc -l)" -gt 3
depends="$(field Depends)"
for needed in 'libc6 (>=' 'libgtk-4-1' 'libgstreamer1.0-0' 'libimobiledevice6' 'gstreamer1.0-plugins-base' \
              'gstreamer1.0-plugins-good' 'gstreamer1.0-plugins-bad' 'gstreamer1.0-libav' 'fonts-wqy-microhei'; do
    check "Depends names $needed: $depends" grep -qF "$needed" <<<"$depends"
done
check "Recommends usbmuxd" test "$(field Recommends)" = "usbmuxd"
scripts="$(dpkg-deb -I "$deb" | grep -Eo '\b(pre|post)(inst|rm)\b')"
check "no maintainer scripts, so apt purge leaves no file they made: '$scripts'" test -z "$scripts"

# The files a user gets.
listing="$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')"
expected=(
    /usr/bin/ruvo /usr/bin/ruvo-tool /usr/bin/ruvo-phone
    /usr/share/man/man1/ruvo.1.gz /usr/share/man/man1/ruvo-tool.1.gz /usr/share/man/man1/ruvo-phone.1.gz
    /usr/share/metainfo/org.ruvo.Ruvo.metainfo.xml /usr/share/applications/org.ruvo.Ruvo.desktop
    /usr/share/icons/hicolor/scalable/apps/org.ruvo.Ruvo.svg
    /usr/lib/ruvo/ruvo-convert /usr/lib/ruvo/ruvo-audio.so /usr/lib/ruvo/ruvo-tool-device.so
    /usr/lib/ruvo/support/libruvo-mobiledevice.so /usr/lib/ruvo/support/libruvo-airtraffic.so
    /usr/lib/ruvo/support/libruvo-corefoundation.so /usr/lib/ruvo/support/RegisteredApps
    /usr/share/doc/ruvo/README.md /usr/share/doc/ruvo/copyright /usr/share/doc/ruvo/changelog.gz
    /usr/share/lintian/overrides/ruvo
)
for size in 16 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/org.ruvo.Ruvo.png")
done
for path in "${expected[@]}"; do
    check "the package holds $path" grep -qxF "$path" <<<"$listing"
done
outside="$(grep -v -e '^/$' -e '^/usr/' <<<"$listing")"
check "everything under /usr: '$outside'" test -z "$outside"

# Unpacked into a root of its own.
root="$work/root"
dpkg-deb -x "$deb" "$root"
for program in ruvo ruvo-tool ruvo-phone; do
    tool="$root/usr/bin/$program"
    run_tool --version
    expect_run "$program --version from the unpacked tree" 0 "$program $version"$'\n' ""
done

# No path of the build machine in any file: not in strings, run paths or debug information.
hits="$(grep -rlF -e "$build" -e "$source_dir" "$root")"
check "no file holds the build folder's or the source tree's path: $hits" test -z "$hits"
while IFS= read -r -d '' file; do
    if readelf -h "$file" >/dev/null 2>&1; then
        paths="$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')"
        check "${file#"$root"}: no run path but \$ORIGIN: '$paths'" test -z "$paths" -o "$paths" = '$ORIGIN'
        sections="$(readelf -S "$file" | grep -c '\.debug_')"
        check "${file#"$root"} is stripped ($sections debug sections)" test "$sections" = 0
    fi
done < <(find "$root" -type f -print0)

# The assistant from the unpacked tree on a virtual phone made by the unpacked ruvo-phone, with a
# home, a runtime folder and a hub of the test's own; nothing points it at the build.
mkdir -p "$work/home" "$work/state" && mkdir -m 700 "$work/run"
env_run=(env -u RUVO_SUPPORT_DIR -u RUVO_CONVERT_HELPER -u RUVO_DOWNLOAD_URL
         HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
         RUVO_PHONE_HUB="$work/hub" RUVO_DEVICE_DRIVER=virtual RUVO_NO_REPORT=1)
phone="$work/phone"
check "ruvo-phone init" "${env_run[@]}" "$root/usr/bin/ruvo-phone" init "$phone"
check "ruvo-phone plug" "${env_run[@]}" "$root/usr/bin/ruvo-phone" plug "$phone"
(cd "$work" && exec "${env_run[@]}" "$root/usr/bin/ruvo" --headless --virtual-phone "$phone" 2>"$work/ruvo.err") &
assistant=$!
heartbeat="$phone/containers/com.mrz4.ringtone.pid40ch1/Documents/PCConnection/Heartbeat"
for _ in $(seq 300); do
    [ -s "$heartbeat" ] && break
    sleep 0.1
done
check "the assistant from the package serves the phone (its companion app's heartbeat)" test -s "$heartbeat"
answer="$("${env_run[@]}" RUVO_REQUEST_TIMEOUT_MS=30000 "$root/usr/bin/ruvo-phone" request "$phone" getring)"
check "the companion app's getring is answered: $answer" grep -qF '"Command":"getring","Code":1' <<<"$answer"

# A WAV made into a ringtone by the unpacked ruvo-tool: its device module, the conversion helper
# and the GStreamer module, each found from the program's place in the tree.
/usr/bin/python3 - "$work/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(22050)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.05))) for i in range(22050 * 2)))
PY
tool="$root/usr/bin/ruvo-tool"
run_tool_env() { "${env_run[@]}" "$tool" "$@" >"$work/out" 2>"$work/err" </dev/null; status=$?; out="$(cat "$work/out")"; }
run_tool_env addring "$work/tone.wav" "Packaged tone"
check "ruvo-tool addring of a WAV from the unpacked tree: status $status, '$out', $(cat "$work/err")" \
    test "$status" = 0 -a "$out" = TRUE
tones="$("${env_run[@]}" "$root/usr/bin/ruvo-phone" ringtones "$phone")"
check "the tone is on the phone: '$tones'" grep -qF $'\tPackaged tone\t' <<<"$tones"

kill -TERM "$assistant"
wait "$assistant"
status=$?
assistant=
check "the assistant ends 0 on SIGTERM (status $status)" test "$status" = 0
sed 's/^/  ruvo: /' "$work/ruvo.err" | tail -n 5

finish
