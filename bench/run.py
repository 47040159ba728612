#!/usr/bin/env python3
"""Times the project's command-line transcoder against the ffmpeg tool.

Both programs get the same arguments for each job; their runs alternate in
pairs, each program first in every other pair (ffmpeg, ours, ours, ffmpeg,
...), so that a slow moment of the machine or the disk hits both alike. For
every job it prints the median of each measure for both programs and the
median ratio ours/ffmpeg of wall time, CPU time (user + system) and peak
resident memory, each measured per child process with wait4(). Fixtures are made by the ffmpeg tool into a temporary folder.

Jobs of one process each: "encode", "copy" and "mp3" (the default set),
"ladder" (one 720p input split and scaled to 480p, 360p and 240p, libx264
veryfast each, its audio to mp3, aac and opus) and "filters" (unsharp and
hqdn3d before mpeg4, aecho and aresample before libmp3lame). Jobs of
several processes: "start4" runs four "encode" jobs as four tasks of one
fftranscode with -parallel 2, against four ffmpeg processes one after
another and two at a time; "mix4" mixes four tone files into one MP3 with
ffmix (AudioMixer's command line without Qt) against ffmpeg's amix filter.

Usage: bench/run.py [--transcoder PATH] [--mixer PATH] [--runs N] [--jobs NAME,...]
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
    tones = []
    for index, frequency in enumerate((220, 330, 440, 550)):
        tone = os.path.join(folder, "mix%d.wav" % index)
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % frequency,
               "-t", "60", "-ac", "2", tone)
        tones.append(tone)
    return {"clip": clip, "large": large, "wav": wav, "tones": tones}


def jobs(fixtures, folder):
    """Each job: its name and its arguments (output last)."""
    return {
        "encode": ["-y", "-i", fixtures["clip"], "-c:v", "libx264", "-preset", "veryfast",
                   "-c:a", "aac", "-b:a", "128k", os.path.join(folder, "encode.mp4")],
        "copy": ["-y", "-i", fixtures["large"], "-c", "copy", os.path.join(folder, "copy.mkv")],
        "mp3": ["-y", "-i", fixtures["wav"], "-c:a", "libmp3lame", "-b:a", "128k",
                os.path.join(folder, "tone.mp3")],
        "ladder": ["-y", "-i", fixtures["clip"], "-filter_complex",
                   "[0:v]split=3[a][b][c];[a]scale=-2:480[v480];[b]scale=-2:360[v360];"
                   "[c]scale=-2:240[v240]",
                   "-map", "[v480]", "-map", "0:a", "-c:v", "libx264", "-preset", "veryfast",
                   "-c:a", "libmp3lame", os.path.join(folder, "ladder480.mp4"),
                   "-map", "[v360]", "-map", "0:a", "-c:v", "libx264", "-preset", "veryfast",
                   "-c:a", "aac", os.path.join(folder, "ladder360.mp4"),
                   "-map", "[v240]", "-map", "0:a", "-c:v", "libx264", "-preset", "veryfast",
                   "-c:a", "libopus", os.path.join(folder, "ladder240.mkv")],
        "filters": ["-y", "-i", fixtures["clip"], "-vf", "unsharp,hqdn3d", "-c:v", "mpeg4",
                    "-af", "aecho,aresample", "-c:a", "libmp3lame",
                    os.path.join(folder, "filters.mp4")],
    }


def encode_copy(job, folder, index):
    """The "encode" job writing an output of its own."""
    return job[:-1] + [os.path.join(folder, "start%d.mp4" % index)]


def group_jobs(fixtures, folder, args):
    """Each group job: what ours runs (one command) and the tool's ways, each a
    list of rounds, a round being commands run at the same time."""
    encode = jobs(fixtures, folder)["encode"]
    tool = ["ffmpeg", "-nostdin", "-v", "error"]
    tasks = []
    for index in range(4):
        if tasks:
            tasks.append("--")
        tasks += encode_copy(encode, folder, index)
    mixed = os.path.join(folder, "mix4.mp3")
    amix = tool + ["-y"]
    for tone in fixtures["tones"]:
        amix += ["-i", tone]
    amix += ["-filter_complex", "amix=inputs=4:duration=shortest:normalize=0",
             "-c:a", "libmp3lame", "-b:a", "128k", mixed]
    return {
        "start4": ([args.transcoder, "-v", "error", "-parallel", "2"] + tasks, {
            "one after another": [[tool + encode_copy(encode, folder, i)] for i in range(4)],
            "two at a time": [[tool + encode_copy(encode, folder, i) for i in (0, 1)],
                              [tool + encode_copy(encode, folder, i) for i in (2, 3)]],
        }),
        "mix4": ([args.mixer, "--mix", mixed, "--mode", "break"] + fixtures["tones"], {
            "amix": [[amix]],
        }),
    }


def measure_rounds(rounds):
    """Wall seconds of all rounds, their CPU seconds summed, and the largest
    peak resident KiB of one round (its processes' peaks added)."""
    start = time.monotonic()
    cpu = 0.0
    peak = 0
    for commands in rounds:
        processes = [subprocess.Popen(c, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for c in commands]
        round_peak = 0
        for process in processes:
            _, status, usage = os.wait4(process.pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit("failed: " + " ".join(process.args))
            cpu += usage.ru_utime + usage.ru_stime
            round_peak += usage.ru_maxrss
        peak = max(peak, round_peak)
    return time.monotonic() - start, cpu, peak


def run_group(name, ours, ways, runs):
    results = {way: [] for way in ways}
    mine = []
    for _ in range(runs):
        for way, rounds in ways.items():
            results[way].append(measure_rounds(rounds))
        mine.append(measure_rounds([[ours]]))
    print("%-7s %-20s %9.3f %9.3f %10.1f" % (name, "ours", *[
        statistics.median(r[i] for r in mine) / (1024 if i == 2 else 1) for i in range(3)]))
    for way, theirs in results.items():
        print("%-7s %-20s %9.3f %9.3f %10.1f" % (name, "ffmpeg " + way, *[
            statistics.median(r[i] for r in theirs) / (1024 if i == 2 else 1)
            for i in range(3)]))
        ratios = [statistics.median(o[i] / t[i] for o, t in zip(mine, theirs)) for i in range(3)]
        print("%-7s ratio ours/ffmpeg %s (median): wall %.3f  cpu %.3f  peak memory %.3f" % (
            name, way, *ratios))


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
    parser.add_argument("--mixer", default=os.path.join(ROOT, "build", "ffmix"))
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
        groups = group_jobs(fixtures, folder, args)
        print("%-7s %-12s %9s %9s %10s" % ("job", "program", "wall s", "cpu s", "peak MiB"))
        for name in args.jobs.split(","):
            if name in groups:
                run_group(name, *groups[name], args.runs)
                continue
            job = all_jobs[name]
            ours, theirs = [], []
            for run in range(args.runs):
                # Each program goes first in every other pair: the second
                # run of a pair meets the first one's file still being
                # written back to disk.
                tool = ["ffmpeg", "-nostdin", "-v", "error"] + job
                if run % 2:
                    ours.append(measure([args.transcoder] + job))
                    theirs.append(measure(tool))
                else:
                    theirs.append(measure(tool))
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
