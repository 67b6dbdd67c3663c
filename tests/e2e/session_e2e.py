#!/usr/bin/python3
"""Whole sessions: the real KestroViewer, started by the stand-in launcher on
a private Xvfb display, against the stand-in streamer on loopback.

Usage: session_e2e.py VIEWER CASE

Cases:
  starts          the viewer takes the launcher's command line and ends with a
                  status the launcher reports, leaving its log
  ready           the renderer state "Ready" within the start-up budget; a
                  quit from the launcher then ends it with 0 and "finish"
  frames          on a clean link, the picture on the X screen is the decoded
                  frame it should be, and it advances with at least 95% of the
                  frames the streamer sends over 10 s
  lossy           5% of the datagrams lost, 5% reordered: the viewer asks for
                  key frames or retransmissions and shows no corrupted picture
  input           keys and mouse moves sent with xdotool reach the streamer as
                  the right input records
  audio           SDL's disk audio driver's output holds the 440 Hz tone
  streamer-stops  a streamer that stops mid-session ends the viewer with a
                  failure exit code that matches its "finish" status
Every case fails on a sanitizer finding in the viewer's standard error.
"""
import json
import math
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from standin_check import LIMIT, SOURCE, StandIn, check  # noqa: E402

LAUNCHER = os.path.join(SOURCE, "tests", "peers", "launcher.js")
STARTUP_BUDGET = 30.0 * float(os.environ.get("KESTRO_TEST_TIMEOUT_MULTIPLIER", "1"))
WIDTH, HEIGHT, FPS = 1280, 720, 30
# Pictures are compared as grey thumbnails of this size. Both sides go
# through RGB before grey, so that the decoder's limited-range luma and the
# screen's RGB compare alike.
THUMB = (320, 180)
PICTURE_FILTER = "format=rgb24,scale=%d:%d:flags=area,format=gray" % THUMB
# The burnt-in frame number (white on a black box at the top left) in
# thumbnail pixels, and the grey level above which a pixel is part of it.
COUNTER = (4, 4, 52, 24)
COUNTER_WHITE = 200
# A picture is frame N when at most this share of its counter pixels differ
# from frame N's (the nearest other numbers differ in a whole digit).
COUNTER_LIMIT = 0.06
# A shown picture whose mean grey difference to the frame its counter names
# is above this is corrupted (a clean one differs by the colour conversion
# alone, about half of it).
CORRUPTION_LIMIT = 24.0
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["/usr/bin/Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        check(self.display != ":", "Xvfb gave no display")

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Session:
    """Streamer, display and launcher of one case."""

    def __init__(self, work, viewer, streamer_args=(), launcher_args=()):
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.standin = StandIn(os.path.join(work, "streamer"), "--size", "%dx%d" % (WIDTH, HEIGHT),
                               "--fps", str(FPS), "--seconds", "4", *streamer_args)
        self.xvfb = Xvfb()
        self.audio_file = os.path.join(work, "audio.raw")
        env = dict(os.environ, HOME=self.home, DISPLAY=self.xvfb.display,
                   KESTRO_STREAMER_CA_FILE=self.standin.ca, SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=self.audio_file, SDL_VIDEODRIVER="x11")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        # SDL's own software renderer: Xvfb's GL is llvmpipe, whose JIT
        # registers unwind tables under the same lock the sanitizer's
        # allocation unwinder takes, and the two can deadlock.
        env.setdefault("SDL_RENDER_DRIVER", "software")
        self.stderr_path = os.path.join(work, "viewer.stderr")
        self.stderr = open(self.stderr_path, "w")
        self.messages = []
        self.lines = queue.Queue()
        command = ["/usr/bin/node", LAUNCHER, *launcher_args, "--kill-after", str(int(LIMIT * 4)), "--", viewer,
                   "127.0.0.1", str(self.standin.offset), "--max-width", str(WIDTH), "--max-height", str(HEIGHT),
                   "--max-framerate", str(FPS), "--local-streamer", "--vm-uuid", "e2e-vm", "--video-width", str(WIDTH),
                   "--video-height", str(HEIGHT), "--video-rate", str(FPS)]
        self.launcher = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self.stderr, text=True)
        self.pid = None
        self.exit = None
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.launcher.stdout:
            tag, _, value = raw.rstrip("\n").partition(" ")
            try:
                data = json.loads(value)
            except ValueError:
                continue
            if tag == "STARTED":
                self.pid = data["pid"]
            elif tag == "EXIT":
                self.exit = data
            self.lines.put((tag, data))
        self.lines.put(None)

    def wait_for(self, accept, limit):
        """The first launcher line (tag, data) that `accept` takes, or None
        when the launcher ended or the limit passed."""
        end = time.monotonic() + limit
        while True:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            if item is None:
                return None
            self.messages.append(item)
            if accept(*item):
                return item

    def wait_ready(self):
        def ready(tag, data):
            if tag != "MSG" or not isinstance(data, dict) or data.get("channel") != "notification":
                return False
            body = data.get("data")
            args = body.get("args") if isinstance(body, dict) else None
            return isinstance(args, dict) and body.get("type") == "rendererStateChanged" and \
                args.get("state") == "Ready"
        found = self.wait_for(ready, STARTUP_BUDGET)
        check(found is not None, "no Ready state within %.0f s; launcher saw %s" % (STARTUP_BUDGET, self.messages))

    def command(self, text):
        self.launcher.stdin.write(text + "\n")
        self.launcher.stdin.flush()

    def finish(self, limit=LIMIT):
        """Waits for the launcher's EXIT line; returns it."""
        self.wait_for(lambda tag, data: tag == "EXIT", limit)
        check(self.exit is not None, "the launcher reported no end; saw %s" % self.messages)
        return self.exit

    def sanitizer_findings(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            text = f.read()
        return [line for line in text.splitlines() if any(mark in line for mark in SANITIZER_MARKS)]

    def close(self):
        if self.launcher.poll() is None:
            try:
                self.command("quit")
                self.launcher.wait(LIMIT)
            except (OSError, subprocess.TimeoutExpired):
                self.launcher.kill()
                self.launcher.wait()
        self.stderr.close()
        self.standin.close()
        self.xvfb.close()
        findings = self.sanitizer_findings()
        check(not findings, "sanitizer findings:\n" + "\n".join(findings[:20]))

    # ------------------------------------------------------------ pictures
    def window(self):
        """x, y, width, height of the viewer's window."""
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        ids = subprocess.run(["/usr/bin/xdotool", "search", "--onlyvisible", "--pid", str(self.pid)], env=env,
                             capture_output=True, text=True, timeout=LIMIT).stdout.split()
        check(ids, "the viewer shows no window")
        shape = subprocess.run(["/usr/bin/xdotool", "getwindowgeometry", "--shell", ids[-1]], env=env,
                               capture_output=True, text=True, timeout=LIMIT).stdout
        values = dict(item.split("=", 1) for item in shape.split())
        return ids[-1], int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def capture(self, geometry):
        _, x, y, width, height = geometry
        return subprocess.run(
            ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-video_size",
             "%dx%d" % (width, height), "-i", "%s+%d,%d" % (self.xvfb.display, x, y), "-frames:v", "1", "-vf",
             PICTURE_FILTER, "-f", "rawvideo", "-"], capture_output=True, check=True,
            timeout=LIMIT).stdout


def reference_frames(stream):
    """Every frame of the streamed pattern, decoded by ffmpeg, as thumbnails."""
    data = subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", stream, "-vf",
                           PICTURE_FILTER, "-f", "rawvideo", "-"],
                          capture_output=True, check=True).stdout
    size = THUMB[0] * THUMB[1]
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def counter_bits(picture):
    x0, y0, x1, y1 = COUNTER
    return bytes(1 if picture[y * THUMB[0] + x] > COUNTER_WHITE else 0
                 for y in range(y0, y1) for x in range(x0, x1))


def difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def identify(picture, references, counters):
    """(frame index the counter names, share of counter pixels that differ,
    mean grey difference to that frame)."""
    bits = counter_bits(picture)
    share, index = min((sum(a != b for a, b in zip(bits, c)) / len(bits), i) for i, c in enumerate(counters))
    return index, share, difference(picture, references[index])


def watch_pictures(session, references, seconds, step=0.5):
    """Captures the window every `step` seconds; returns [(time, frame index,
    counter difference, picture difference)]."""
    counters = [counter_bits(r) for r in references]
    geometry = session.window()
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        taken = time.monotonic()
        seen.append((taken,) + identify(session.capture(geometry), references, counters))
        time.sleep(max(0.0, step - (time.monotonic() - taken)))
    return seen


def check_pictures(seen):
    for taken, index, share, score in seen:
        check(share <= COUNTER_LIMIT, "a picture whose frame number is none of the stream's (%.2f)" % share)
        check(score <= CORRUPTION_LIMIT, "frame %d was shown corrupted (difference %.1f)" % (index, score))


def tone_strength(samples, rate, frequency):
    """Goertzel power of one frequency, relative to the signal's power."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    total = sum(x * x for x in samples) or 1.0
    return power / (total * len(samples) / 2)


# ---------------------------------------------------------------- cases

def case_starts(session):
    exit = session.finish(limit=STARTUP_BUDGET + LIMIT)
    check(exit["exit"] != 2, "the viewer refused the launcher's command line: %s" % exit)
    check(exit["exit"] is not None, "the viewer ended on a signal: %s" % exit)
    check(os.path.exists(os.path.join(session.home, ".kestro", "kestro.log")), "the viewer left no log")


def case_ready(session):
    session.wait_ready()
    session.command("quit")
    exit = session.finish()
    check(exit["exit"] == 0, "quit ended with %s" % exit)
    check(exit["finish"] is not None and exit["finish"].get("status") == "finish", "no finish status: %s" % exit)
    check(exit["finish"].get("code") == 0, "finish code %s" % exit["finish"])


def case_frames(session):
    session.wait_ready()
    references = reference_frames(os.path.join(session.work, "streamer", "stream.h264"))
    seen = watch_pictures(session, references, 10.0)
    check_pictures(seen)
    # The pattern loops every len(references) frames; consecutive captures are
    # half a second apart, well inside one loop.
    advance = sum((b[1] - a[1]) % len(references) for a, b in zip(seen, seen[1:]))
    expected = (seen[-1][0] - seen[0][0]) * FPS
    check(advance >= 0.95 * expected, "pictures advanced %d frames, %d were sent" % (advance, expected))


def case_lossy(session):
    session.wait_ready()
    references = reference_frames(os.path.join(session.work, "streamer", "stream.h264"))
    seen = watch_pictures(session, references, 10.0)
    check_pictures(seen)
    recovered = [line for line in session.standin.lines if line.startswith(("video IDR", "video RG"))]
    check(recovered, "no key-frame or retransmission request on a lossy link")


def case_input(session):
    session.wait_ready()
    window, x, y, width, height = session.window()
    env = dict(os.environ, DISPLAY=session.xvfb.display)
    xdotool = ["/usr/bin/xdotool"]
    # Xvfb has no window manager: focus the window directly.
    for step in (["windowfocus", window], ["mousemove", str(x + width // 2), str(y + height // 2)],
                 ["mousemove", str(x + width // 2 + 40), str(y + height // 2 + 30)], ["key", "a"]):
        subprocess.run(xdotool + step, env=env, check=True, timeout=LIMIT)
    standin = session.standin
    # The A key as a virtual key (0x41) or as its scancode (0x1e).
    standin.wait(("input key code=0x41 down=1", "input key code=0x1e down=1"))
    standin.wait(("input key code=0x41 down=0", "input key code=0x1e down=0"))
    moves = [line for line in standin.lines if line.startswith(("input mouse-abs", "input mouse-rel"))]
    if not moves:
        standin.wait("input mouse-")


def case_audio(session):
    session.wait_ready()
    time.sleep(5.0)  # five seconds of sound reach the disk driver's file
    with open(session.audio_file, "rb") as f:
        data = f.read()
    check(len(data) > 48000, "the disk audio file holds %d bytes" % len(data))
    import array
    best = 0.0
    # SDL writes the device's own format: take 16-bit integers or 32-bit
    # floats, interleaved stereo, the left channel, the last second.
    for kind, scale in (("h", 32768.0), ("f", 1.0)):
        samples = array.array(kind)
        usable = len(data) - len(data) % samples.itemsize
        samples.frombytes(data[:usable])
        left = [s / scale for s in samples[-96000::2]]
        if left and all(math.isfinite(v) for v in left):
            best = max(best, tone_strength(left, 48000, 440) - tone_strength(left, 48000, 1000))
    check(best > 0.5, "the 440 Hz tone is not in the sound (strength %.2f)" % best)


def case_streamer_stops(session):
    session.wait_ready()
    exit = session.finish(limit=LIMIT * 2)
    check(exit["exit"] not in (None, 0), "a lost streamer ended the viewer with %s" % exit)
    finish = exit["finish"]
    check(finish is not None, "no finish status: %s" % exit)
    code = finish.get("code")
    families = [(300, 304, 30), (500, 510, 50), (600, 643, 60), (700, 702, 70), (800, 800, 80)]
    status = code if 0 <= code <= 255 else next((f for lo, hi, f in families if lo <= code <= hi), 4)
    check(exit["exit"] == status, "exit status %s does not match the finish code %s" % (exit["exit"], code))


CASES = {
    "starts": (case_starts, (), ("--quit-after", "10")),
    "ready": (case_ready, (), ()),
    "frames": (case_frames, (), ()),
    "lossy": (case_lossy, ("--drop-share", "0.05", "--reorder-share", "0.05", "--seed", "11"), ()),
    "input": (case_input, (), ()),
    "audio": (case_audio, (), ()),
    "streamer-stops": (case_streamer_stops, ("--stop-after", "5"), ()),
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    viewer = sys.argv[1]
    run, streamer_args, launcher_args = CASES[sys.argv[2]]
    for tool in ("/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/node", "/usr/bin/ffmpeg"):
        check(shutil.which(tool), "missing " + tool)
    # KESTRO_E2E_KEEP=1 keeps the case's folder (logs, streams) for a look.
    keep = os.environ.get("KESTRO_E2E_KEEP") == "1"
    work = tempfile.mkdtemp(prefix="kestro-e2e-")
    if keep:
        print("case folder: " + work, file=sys.stderr)
    try:
        session = Session(work, viewer, streamer_args, launcher_args)
        try:
            run(session)
        except AssertionError:
            # The viewer's log tells why.
            log = os.path.join(session.home, ".kestro", "kestro.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    sys.stderr.write("---- viewer log (last lines)\n" + "".join(f.readlines()[-120:]))
            raise
        finally:
            session.close()
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    print(sys.argv[2] + ": ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
