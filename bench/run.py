#!/usr/bin/env python3
"""Times the project's command-line transcoder against the ffmpeg tool.

Both programs get the same arguments for each job; their runs alternate
(ffmpeg, ours, ffmpeg, ours, ...) so that a slow moment of the machine hits
both alike. For every job it prints the median of each measure for both
programs and the median ratio ours/ffmpeg of wall time, CPU time (user +
system) and peak resident memory, each measured per child process with
wait4(). Fixtures are made by the ffmpeg tool into a temporary folder.

Usage: bench/run.py [--transcoder PATH] [--runs N] [--jobs NAME,...]
Not part of the test command: timings vary from machine to machine.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_fixtures(folder):
    """The inputs of the jobs, made once per benchmark run."""
    def ffmpeg(*args):
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)

    clip = os.path.join(folder, "clip720.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
           "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", clip)
    large = os.path.join(folder, "large.mkv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
           "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000",
           "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8",
           "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "2", large)
    wav = os.path.join(folder, "tone.wav")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=523:sample_rate=44100",
           "-t", "120", "-ac", "2", wav)
    return {"clip": clip, "large": large, "wav": wav}


def jobs(fixtures, folder):
    """Each job: its name and its arguments (output last)."""
    return {
        "encode": ["-y", "-i", fixtures["clip"], "-c:v", "libx264", "-preset", "veryfast",
                   "-c:a", "aac", "-b:a", "128k", os.path.join(folder, "encode.mp4")],
        "copy": ["-y", "-i", fixtures["large"], "-c", "copy", os.path.join(folder, "copy.mkv")],
        "mp3": ["-y", "-i", fixtures["wav"], "-c:a", "libmp3lame", "-b:a", "128k",
                os.path.join(folder, "tone.mp3")],
    }


def measure(command):
    """Wall seconds, CPU seconds and peak resident KiB of one run."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    # wait4 gives this child's own usage; communicate() would reap it first.
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.stderr.write(stderr.decode(errors="replace")[-2000:])
        raise SystemExit("failed (%d): %s" % (process.returncode, " ".join(command)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--transcoder", default=os.path.join(ROOT, "build", "fftranscode"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", default="encode,copy,mp3")
    args = parser.parse_args()
    if not os.access(args.transcoder, os.X_OK):
        raise SystemExit("no transcoder at %s (build the project first)" % args.transcoder)
    if not shutil.which("ffmpeg"):
        raise SystemExit("the ffmpeg tool is needed")

    with tempfile.TemporaryDirectory(prefix="ostrelix-bench-") as folder:
        fixtures = make_fixtures(folder)
        all_jobs = jobs(fixtures, folder)
        print("%-7s %-12s %9s %9s %10s" % ("job", "program", "wall s", "cpu s", "peak MiB"))
        for name in args.jobs.split(","):
            job = all_jobs[name]
            ours, theirs = [], []
            for _ in range(args.runs):
                theirs.append(measure(["ffmpeg", "-nostdin", "-v", "error"] + job))
                ours.append(measure([args.transcoder] + job))
            for program, runs in (("ffmpeg", theirs), ("fftranscode", ours)):
                print("%-7s %-12s %9.3f %9.3f %10.1f" % (
                    name, program, statistics.median(r[0] for r in runs),
                    statistics.median(r[1] for r in runs),
                    statistics.median(r[2] for r in runs) / 1024))
            ratios = [statistics.median(o[i] / t[i] for o, t in zip(ours, theirs))
                      for i in range(3)]
            print("%-7s ratio ours/ffmpeg (median): wall %.3f  cpu %.3f  peak memory %.3f" % (
                name, *ratios))


if __name__ == "__main__":
    main()
