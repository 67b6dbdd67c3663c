#!/usr/bin/python3
"""Decode-and-present figures of `KestroViewer --bench` beside ffmpeg's own
decode of the same clips.

Makes 10 s 1080p60 test-pattern clips (H.264, HEVC, AV1 at about 8 Mbit/s),
plays each one alone through `KestroViewer --bench` under Xvfb and, in the
same run, decodes it with `ffmpeg -benchmark` using the decoder the viewer
chose and one thread (the viewer decodes on one thread per stream).

Usage: bench_mode.py KESTROVIEWER [--keep DIR]
"""

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile

DURATION_S = 10
RATE = 60
SIZE = "1920x1080"
BITRATE = "8M"

CLIPS = [
    ("h264", ["-c:v", "libx264", "-preset", "veryfast"]),
    ("hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"]),
    ("av1", ["-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1", "-usage", "realtime"]),
]


def make_clip(folder, name, encoder):
    path = os.path.join(folder, name + ".mp4")
    if os.path.exists(path):
        return path
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size={SIZE}:rate={RATE}", "-t", str(DURATION_S)] + encoder +
        ["-b:v", BITRATE, "-maxrate", BITRATE, "-bufsize", "16M", "-g", str(RATE), "-pix_fmt", "yuv420p", path],
        check=True)
    return path


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime, usage.ru_stime


def start_xvfb():
    """An X server on a display number it picks; (process, display)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        display = ":" + numbers.readline().strip()
    return server, display


def run_viewer(viewer, folder, clip, codec, display):
    home = tempfile.mkdtemp(prefix="home-", dir=folder)
    inputs = os.path.join(home, "inputs.json")
    with open(inputs, "w") as out:
        json.dump({"inputs": [{"file": clip}]}, out)
    env = dict(os.environ, HOME=home, DISPLAY=display, SDL_AUDIODRIVER="dummy")
    # Only the viewer's CPU: the X server is not waited for here.
    before = children_cpu()
    subprocess.run([viewer, "--bench", inputs], env=env, check=True, stdout=subprocess.DEVNULL)
    after = children_cpu()
    with open(os.path.join(home, ".kestro", "KestroBench.json")) as result:
        record = json.load(result)["outputs"][0]
    with open(os.path.join(home, ".kestro", "KestroBench.log"), errors="replace") as log:
        names = re.findall(r"Decoder found for (\S+) \(.*\) \[(\S+)\]", log.read())
    chosen = [decoder for name, decoder in names if name == codec]
    decoder = chosen[-1] if chosen else None
    return record, after[0] - before[0] + after[1] - before[1], decoder


def run_ffmpeg(clip, decoder):
    args = ["ffmpeg", "-hide_banner", "-benchmark", "-threads", "1"]
    if decoder:
        args += ["-c:v", decoder]
    args += ["-i", clip, "-f", "null", "-"]
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    bench = re.search(r"bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", done.stderr)
    frames = re.findall(r"frame=\s*(\d+)", done.stderr)
    return {
        "frames": int(frames[-1]) if frames else 0,
        "utime": float(bench.group(1)),
        "stime": float(bench.group(2)),
        "rtime": float(bench.group(3)),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("viewer")
    parser.add_argument("--keep", help="folder for the clips (kept between runs)")
    options = parser.parse_args()
    folder = options.keep or tempfile.mkdtemp(prefix="kestro-bench-mode-")
    os.makedirs(folder, exist_ok=True)
    print("| codec | decoder | decodingFps (1e6 / mean) | min / max / dev (us) | frames / timerMs | viewer CPU / frame"
          " | ffmpeg fps | ffmpeg utime / rtime | ffmpeg CPU / frame | throughput ratio | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    server, display = start_xvfb()
    try:
        run_all(options.viewer, folder, display)
    finally:
        server.terminate()
        server.wait()
    return 0


def run_all(viewer, folder, display):
    frames = DURATION_S * RATE
    for name, encoder in CLIPS:
        clip = make_clip(folder, name, encoder)
        record, cpu, decoder = run_viewer(viewer, folder, clip, name, display)
        reference = run_ffmpeg(clip, decoder)
        if "error" in record:
            print(f"| {name} | {decoder} | error: {record['error']} |")
            continue
        # The first frames warm the decoder up and are not measured; timerMs
        # spans the measured ones.
        measured = record["nbFrames"]
        throughput = measured / max(record["timerMs"] / 1000.0, 1e-3)
        ffmpeg_fps = reference["frames"] / reference["rtime"]
        viewer_cpu_ms = cpu * 1000.0 / frames
        ffmpeg_cpu_ms = (reference["utime"] + reference["stime"]) * 1000.0 / max(reference["frames"], 1)
        print(f"| {name} | {decoder} | {record['decodingFps']} | {record['minDecodingTime']} / "
              f"{record['maxDecodingTime']} / {record['standardDeviation']} | {throughput:.0f} fps "
              f"({measured} measured) | {viewer_cpu_ms:.2f} ms | {ffmpeg_fps:.0f} | {reference['utime']:.2f} s / "
              f"{reference['rtime']:.2f} s | {ffmpeg_cpu_ms:.2f} ms | {throughput / ffmpeg_fps:.2f}x | "
              f"{viewer_cpu_ms / ffmpeg_cpu_ms:.2f}x |")


if __name__ == "__main__":
    sys.exit(main())
