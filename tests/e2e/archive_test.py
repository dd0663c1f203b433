#!/usr/bin/env python3
"""Folders' archives from the built wyr_host on a free loopback port, checked by the tools
people open them with: unzip -t, 7z t, bsdtar (reading the file, and reading it as a stream
from standard input, as it arrives) and Python's zipfile, which compares every entry's bytes
and time (local time, and UTC in the extended timestamp) with the files.

  - a tree of awkward names (UTF-8, spaces, "#", "%", "\\"), an empty folder and hidden
    entries, which must be absent; files dated in summer and in winter (TZ=Europe/Berlin);
  - a 5 GiB sparse file with a small file after it: Zip64 sizes for the big one, a Zip64
    offset for the small one, Zip64 end records, and nothing of Zip64 before it was needed;
  - a folder of 70,000 small files: Zip64 end records for the count, none in the entries;
  - a file the host may not read (the host dropped to nobody): every tool reports the
    archive incomplete.

Archives are saved sparse (runs of zeros skipped), so the 5 GiB one takes little room.

  WYR_BUILD_DIR=build python3 tests/e2e/archive_test.py
"""

import calendar
import hashlib
import http.client
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from free_port import free_port  # noqa: E402

BUILD = os.path.abspath(os.environ.get("WYR_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
HOST = os.path.join(BUILD, "wyr_host")
ZONE = "Europe/Berlin"
CHUNK = 1 << 20
ZEROS = bytes(CHUNK)

passed = 0
failed = 0


def step(name, body):
    global passed, failed
    started = time.monotonic()
    try:
        body()
        passed += 1
        print(f"ok - {name} ({time.monotonic() - started:.1f} s)", flush=True)
    except Exception:
        failed += 1
        print(f"FAIL - {name}\n    " + traceback.format_exc().replace("\n", "\n    "), flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Host:
    """wyr_host serving `folder`, run through `run_through` (setpriv ...) when given."""

    def __init__(self, folder, run_through=(), env=None):
        self.port = free_port()
        self.process = subprocess.Popen([*run_through, HOST, "--quiet", "--port", str(self.port), folder],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                check(self.process.poll() is None, "wyr_host exited at start")
                time.sleep(0.05)
        raise AssertionError("wyr_host does not answer")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)

    def download(self, target, path):
        """GETs `target` into `path`, sparse; returns the response's headers."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        connection.request("GET", target)
        response = connection.getresponse()
        check(response.status == 200, f"{target} answered {response.status}")
        size = 0
        with open(path, "wb") as f:
            while chunk := response.read(CHUNK):
                if chunk == ZEROS:
                    f.seek(len(chunk), os.SEEK_CUR)
                else:
                    f.write(chunk)
                size += len(chunk)
            f.truncate(size)
        headers = dict(response.getheaders())
        connection.close()
        return headers


def run(*command, stdin=None):
    """The command's exit status and output."""
    result = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def tools_accept(archive, entries, unzip_only=()):
    """unzip -t, 7z t, bsdtar on the file and on a pipe (which it can only read as a stream)
    all read `archive` whole, and bsdtar lists exactly `entries`. With `unzip_only`, unzip
    (which reads about 200 MB/s) lists every entry and tests those alone."""
    if unzip_only:
        status, out = run("unzip", "-l", archive)
        check(status == 0 and f"{len(entries)} files" in out, f"unzip -l: {out[-2000:]}")
    status, out = run("unzip", "-tq", archive, *unzip_only)
    check(status == 0, f"unzip -t: {out[-2000:]}")
    status, out = run("7z", "t", archive)
    check(status == 0 and "Everything is Ok" in out, f"7z t: {out[-2000:]}")
    for command in (["bsdtar", "-tf", archive], ["sh", "-c", 'cat "$0" | bsdtar -tf -', archive]):
        status, out = run(*command)
        check(status == 0, f"{' '.join(command)}: {out[-2000:]}")
        # bsdtar writes a "\" of a name as "\\".
        listed = [line.replace("\\\\", "\\") for line in out.splitlines()]
        check(sorted(listed) == sorted(entries), f"{' '.join(command)} lists other entries: "
              f"{sorted(set(listed) ^ set(entries))[:10]}")


def tools_refuse(archive):
    for command in (["unzip", "-tq", archive], ["7z", "t", archive], ["bsdtar", "-tf", archive]):
        status, out = run(*command)
        check(status != 0, f"{command[0]} took the cut-off archive for whole: {out[-500:]}")
    try:
        zipfile.ZipFile(archive).testzip()
    except zipfile.BadZipFile:
        return
    raise AssertionError("zipfile took the cut-off archive for whole")


def expected_entries(folder, top):
    """What the archive of `folder` must hold: every visible folder ("name/") and file, and
    the files' paths."""
    names, files = [top + "/"], {}
    for at, folders, entries in os.walk(folder):
        folders[:] = [d for d in folders if not d.startswith(".")]
        inside = os.path.relpath(at, folder)
        prefix = top + "/" + ("" if inside == "." else inside + "/")
        names += [prefix + d + "/" for d in folders]
        for name in entries:
            if not name.startswith("."):
                names.append(prefix + name)
                files[prefix + name] = os.path.join(at, name)
    return names, files


def utc_timestamp(info):
    """The UTC modification time of the extended timestamp field, or None."""
    extra = info.extra
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455 and extra[4] & 1:
            return struct.unpack("<I", extra[5:9])[0]
        extra = extra[4 + size:]
    return None


def same_content(z, info, path):
    with z.open(info) as entry, open(path, "rb") as f:
        while True:
            a, b = entry.read(CHUNK), f.read(CHUNK)
            check(a == b, f"{info.filename} differs from the file")
            if not a:
                return


def zipfile_matches(archive, folder, top):
    """Every entry as the files are: names, bytes, CRCs, local and UTC times."""
    names, files = expected_entries(folder, top)
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        check(sorted(i.filename for i in infos) == sorted(names),
              f"entries {sorted(i.filename for i in infos)[:20]}, expected {sorted(names)[:20]}")
        for info in infos:
            path = files.get(info.filename) or os.path.join(folder, info.filename[len(top) + 1:])
            mtime = int(os.stat(path).st_mtime)
            local = time.localtime(mtime)
            expected = (local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec // 2 * 2)
            check(info.date_time == expected, f"{info.filename}: dated {info.date_time}, not {expected}")
            check(utc_timestamp(info) == mtime, f"{info.filename}: UTC time {utc_timestamp(info)}, not {mtime}")
            check(info.flag_bits & 0x800, f"{info.filename}: not marked UTF-8")
            if info.filename in files:
                check(info.file_size == os.path.getsize(path), f"{info.filename}: {info.file_size} bytes")
                same_content(z, info, path)
    return names


def records(archive):
    """(zip64 end records present, names whose central record has a Zip64 field, names whose
    local header has one), read from the bytes."""
    with open(archive, "rb") as f:
        f.seek(-22, os.SEEK_END)
        end = f.read(22)
        check(end[:4] == b"PK\x05\x06", "no end record at the end")
        f.seek(-42, os.SEEK_END)
        zip64 = f.read(4) == b"PK\x06\x07"
    central64, local64 = set(), set()
    with zipfile.ZipFile(archive) as z, open(archive, "rb") as f:
        for info in z.infolist():
            if 1 in extra_tags(info.extra):
                central64.add(info.filename)
            f.seek(info.header_offset)
            name_length, extra_length = struct.unpack("<HH", f.read(30)[26:30])
            f.seek(name_length, os.SEEK_CUR)
            if 1 in extra_tags(f.read(extra_length)):
                local64.add(info.filename)
    return zip64, central64, local64


def extra_tags(extra):
    tags = []
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        tags.append(tag)
        extra = extra[4 + size:]
    return tags


def touch(path, when):
    os.utime(path, (when, when))


def main():
    for tool in ("unzip", "7z", "bsdtar"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (.ci/run installs it)")
            return 1
    if not os.access(HOST, os.X_OK):
        print(f"no {HOST}: build first")
        return 1
    env = dict(os.environ)
    if os.path.exists(f"/usr/share/zoneinfo/{ZONE}"):
        env["TZ"] = os.environ["TZ"] = ZONE
        time.tzset()

    work = tempfile.mkdtemp(prefix="wyr-archive-", dir=os.environ.get("TMPDIR"))
    works = [work]
    hosts = []
    try:
        share = os.path.join(work, "share")
        tree = os.path.join(share, "Tree #1")
        files = {
            "a b.txt": b"spaces\n",
            "x#y.txt": b"hash\n",
            "100%.txt": b"percent\n",
            "back\\slash.txt": b"a backslash is a byte of a name here\n",
            "caf\u00e9 \u00fcn\u00ef/\u65e5\u672c\u8a9e \u30d5\u30a1\u30a4\u30eb.txt": "\u65e5\u672c\u8a9e\n".encode(),
            "sub dir/deeper #2/deep file.txt": b"deep\n",
            "sub dir/random.bin": os.urandom(300000),
            ".hidden.txt": b"hidden",
            ".git/config": b"hidden",
            "sub dir/.also hidden": b"hidden",
        }
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(tree, "empty folder"))
        summer = calendar.timegm((2021, 7, 15, 10, 34, 57))
        winter = calendar.timegm((2021, 1, 15, 10, 34, 56))
        touch(os.path.join(tree, "a b.txt"), summer)
        touch(os.path.join(tree, "x#y.txt"), winter)
        touch(os.path.join(tree, "empty folder"), summer)

        # The 5 GiB file lies on a tmpfs where there is one (holes read there cost no page
        # cache), reached through a link, as links are followed.
        memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else work
        big_work = tempfile.mkdtemp(prefix="wyr-archive-", dir=memory)
        works.append(big_work)
        big = os.path.join(big_work, "big")
        os.makedirs(big)
        os.symlink(big, os.path.join(share, "big"))
        huge = os.path.join(big, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(5 << 30)
            for at in (0, (4 << 30) - (1 << 19), (5 << 30) - (1 << 20)):  # one across 4 GiB
                f.seek(at)
                f.write(os.urandom(1 << 20))
        with open(os.path.join(big, "z-after.txt"), "wb") as f:
            f.write(b"after 5 GiB\n")

        many = os.path.join(share, "many")
        os.makedirs(many)
        for i in range(70000):
            fd = os.open(os.path.join(many, f"f{i:05d}.txt"), os.O_WRONLY | os.O_CREAT, 0o644)
            os.write(fd, b"%d\n" % i)
            os.close(fd)

        host = Host(share, env=env)
        hosts.append(host)

        def awkward_names():
            archive = os.path.join(work, "tree.zip")
            headers = host.download("/Tree%20%231/.zip", archive)
            check(headers.get("Content-Disposition", "").endswith("filename*=UTF-8''Tree%20#1.zip"),
                  f"disposition {headers.get('Content-Disposition')}")
            names = zipfile_matches(archive, tree, "Tree #1")
            check("Tree #1/empty folder/" in names, "the empty folder is missing")
            check(not any("/." in n for n in names), "a hidden entry is in the archive")
            tools_accept(archive, names)
            out = os.path.join(work, "streamed")
            os.makedirs(out)
            status, text = run("sh", "-c", 'cat "$0" | bsdtar -xf - -C "$1"', archive, out)
            check(status == 0, f"bsdtar -x from a pipe: {text}")
            for path in expected_entries(tree, "Tree #1")[1].values():
                with open(path, "rb") as a, open(os.path.join(out, "Tree #1", os.path.relpath(path, tree)), "rb") as b:
                    check(a.read() == b.read(), f"{path} extracted from the stream differs")

        def five_gib():
            archive = os.path.join(big_work, "big.zip")  # sparse as well
            host.download("/big/.zip", archive)
            check(os.path.getsize(archive) > 5 << 30, "the archive is short")
            zip64, central64, local64 = records(archive)
            check(zip64, "no Zip64 end records past 4 GiB")
            check(central64 == {"big/huge.bin", "big/z-after.txt"}, f"Zip64 in the central records of {central64}")
            check(local64 == {"big/huge.bin"}, f"Zip64 in the local headers of {local64}")
            names = zipfile_matches(archive, big, "big")
            tools_accept(archive, names, unzip_only=["big/z-after.txt"])  # the entry past 4 GiB

        def seventy_thousand():
            archive = os.path.join(work, "many.zip")
            host.download("/many/.zip", archive)
            zip64, central64, local64 = records(archive)
            check(zip64, "no Zip64 end records for 70,001 entries")
            check(not central64 and not local64, "Zip64 in entries that do not need it")
            names = zipfile_matches(archive, many, "many")
            check(len(names) == 70001, f"{len(names)} entries")
            tools_accept(archive, names)

        step("a tree of awkward names: every tool reads it, bytes and times as the files, no hidden entry",
             awkward_names)
        step("a 5 GiB sparse file: Zip64 sizes and offsets where needed and only there, read whole by every tool",
             five_gib)
        step("70,000 files: Zip64 end records for the count, read whole by every tool", seventy_thousand)
        host.stop()
        hosts.remove(host)
        shutil.rmtree(many)
        os.unlink(huge)

        def unreadable():
            locked = os.path.join(work, "locked")
            os.makedirs(os.path.join(locked, "share"))
            for name in ("a.txt", "b-unreadable.txt", "c.txt"):
                with open(os.path.join(locked, "share", name), "w") as f:
                    f.write(name)
            os.chmod(os.path.join(locked, "share", "b-unreadable.txt"), 0)
            run_through = ()
            if os.geteuid() == 0:
                check(shutil.which("setpriv"), "setpriv (util-linux) is needed to drop root")
                run_through = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
                os.chmod(work, 0o755)
                os.chmod(locked, 0o755)
            locked_host = Host(os.path.join(locked, "share"), run_through)
            hosts.append(locked_host)
            archive = os.path.join(work, "cut.zip")
            locked_host.download("/.zip", archive)
            tools_refuse(archive)

        step("a file the host may not read: every tool reports the archive incomplete", unreadable)
    finally:
        for host in hosts:
            host.stop()
        for folder in works:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"archive: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
