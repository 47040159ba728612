#!/usr/bin/env python3
"""Damaged-media sweep of the command-line programs (not part of ctest).

Makes fifteen short files with the ffmpeg tool (H.264/AAC in MP4,
MPEG-4/MP3 in AVI, VP8/Opus in Matroska, WAV, MP3, MPEG-2/MP2 in MPEG-TS,
FLV1/ADPCM in FLV, MJPEG/PCM in MOV, Theora/Vorbis in Ogg, VP9/Opus in
WebM, MPEG-1/MP2 in MPEG-PS, FLAC, WMV2/WMA in ASF, ALAC in M4A, FFV1/PCM
in NUT), then, until the time is up, damages one of them (a few bytes
changed or the file cut short) and runs the chosen programs on it:

  decoder   ffinfo FILE -pcm OUT -frame RANDOM -bmp OUT
  encode    fftranscode -i FILE -t 1 -c:v mpeg4 -c:a mp2 -f matroska OUT
  copy      fftranscode -i FILE -map 0 -c copy -f matroska OUT
  graph     fftranscode -ss 0.3 -i FILE with a split graph to two files
  audio     fftranscode -i FILE -vn with a resampling and tempo chain to WAV
  seek      fftranscode -ss RANDOM -i FILE -t 0.5 at 5 pictures a second to AVI
  player    ffplayer FILE (needs DISPLAY; audio goes to SDL's dummy driver)

A case is kept, with the program's standard error beside it, when a program
hangs (over --timeout seconds), dies from a signal, or a sanitizer reports;
refusing a damaged file with an error is a pass. Check a kept hang against
the ffmpeg tool with the same arguments (ffprobe -show_packets shows the
timestamps): a damaged timestamp hours ahead makes both fill the gap with
duplicated frames, and the player plays in real time up to it. Run it on an
AddressSanitizer tree to see memory errors:

  tests/fuzz/media_mutation.py --build build-asan --seconds 600 --seed 7 \\
      --work /tmp/media-sweep [--programs decoder,encode,copy,graph,player]
"""
import argparse
import os
import random
import subprocess
import sys
import time

SOURCES = {
    "a.mp4": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "libx264", "-bf", "2",
              "-c:a", "aac"],
    "b.avi": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "mpeg4", "-c:a", "libmp3lame"],
    "c.mkv": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=48000", "-t", "1", "-c:v", "libvpx", "-c:a", "libopus"],
    "d.wav": ["-f", "lavfi", "-i", "sine=f=440:sample_rate=22050", "-t", "1"],
    "e.mp3": ["-f", "lavfi", "-i", "sine=f=440:sample_rate=22050", "-t", "1",
              "-c:a", "libmp3lame"],
    "f.ts": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
             "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "mpeg2video", "-c:a", "mp2"],
    "g.flv": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "flv1", "-c:a", "adpcm_swf"],
    "h.mov": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "mjpeg", "-c:a", "pcm_s16le"],
    "i.ogg": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "libtheora", "-c:a",
              "libvorbis"],
    "j.webm": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
               "sine=f=440:sample_rate=48000", "-t", "1", "-c:v", "libvpx-vp9", "-deadline",
               "realtime", "-c:a", "libopus"],
    "k.mpg": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=44100", "-t", "1", "-c:v", "mpeg1video", "-c:a", "mp2",
              "-f", "mpeg"],
    "l.flac": ["-f", "lavfi", "-i", "sine=f=440:sample_rate=44100", "-t", "1"],
    "m.asf": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "wmv2", "-c:a", "wmav2"],
    "n.m4a": ["-f", "lavfi", "-i", "sine=f=440:sample_rate=44100", "-t", "1", "-c:a", "alac"],
    "o.nut": ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050", "-t", "1", "-c:v", "ffv1", "-c:a", "pcm_s16le"],
}


def make_sources(folder):
    paths = []
    for name, args in SOURCES.items():
        path = os.path.join(folder, "source-" + name)
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)
        paths.append(path)
    return paths


def damage(data, rnd):
    if rnd.random() < 0.2:
        return data[:rnd.randrange(1, len(data))]
    data = bytearray(data)
    for _ in range(rnd.choice([1, 2, 5, 20, 100])):
        at = rnd.randrange(len(data))
        data[at] = rnd.choice([0, 0xFF, rnd.randrange(256), data[at] ^ (1 << rnd.randrange(8))])
    return bytes(data)


def commands(build, case, out, rnd, programs):
    runs = {
        "decoder": [os.path.join(build, "ffinfo"), case, "-pcm", os.path.join(out, "out-decoder.pcm"),
                    "-frame", str(rnd.randrange(0, 1500000)), "-bmp", os.path.join(out, "out-decoder.bmp")],
        "encode": [os.path.join(build, "fftranscode"), "-y", "-i", case, "-t", "1", "-c:v",
                   "mpeg4", "-c:a", "mp2", "-f", "matroska", os.path.join(out, "out-encode.mkv")],
        "copy": [os.path.join(build, "fftranscode"), "-y", "-i", case, "-map", "0", "-c", "copy",
                 "-f", "matroska", os.path.join(out, "out-copy.mkv")],
        "graph": [os.path.join(build, "fftranscode"), "-y", "-ss", "0.3", "-i", case,
                  "-filter_complex", "[0:v]split[a][b];[a]scale=80:60[x];[b]hflip[y]",
                  "-map", "[x]", "-map", "0:a?", "-c:v", "mpeg4", "-c:a", "aac",
                  os.path.join(out, "out-graph1.mp4"), "-map", "[y]", "-c:v", "mjpeg",
                  os.path.join(out, "out-graph2.avi")],
        "audio": [os.path.join(build, "fftranscode"), "-y", "-i", case, "-vn", "-af",
                  "aresample=8000,volume=0.5,atempo=1.5", "-ac", "1", "-c:a", "pcm_s16le",
                  "-f", "wav", os.path.join(out, "out-audio.wav")],
        "seek": [os.path.join(build, "fftranscode"), "-y", "-ss",
                 "%.2f" % rnd.uniform(0, 1.2), "-i", case, "-t", "0.5", "-vf",
                 "fps=5,scale=64:48", "-c:v", "mjpeg", "-c:a", "pcm_u8", "-f", "avi",
                 os.path.join(out, "out-seek.avi")],
        "player": [os.path.join(build, "ffplayer"), case] +
                  rnd.choice([[], ["-ss", "0.5"], ["-speed", "2"]]),
    }
    return [(name, runs[name]) for name in programs]


def environment():
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    env["ASAN_OPTIONS"] = "detect_leaks=1:exitcode=99:%s" % env.get("ASAN_OPTIONS", "")
    return env


def failed(code, errors):
    return (code == "timeout" or code == 99 or code < 0 or "AddressSanitizer" in errors
            or "LeakSanitizer" in errors or "ThreadSanitizer" in errors
            or "runtime error" in errors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--programs", default="decoder,encode,copy,graph")
    args = parser.parse_args()
    programs = args.programs.split(",")
    os.makedirs(args.work, exist_ok=True)
    sources = make_sources(args.work)
    rnd = random.Random(args.seed)
    start, cases, kept = time.time(), 0, 0
    while time.time() - start < args.seconds:
        source = rnd.choice(sources)
        with open(source, "rb") as f:
            data = damage(f.read(), rnd)
        case = os.path.join(args.work, "case%d%s" % (cases, os.path.splitext(source)[1]))
        with open(case, "wb") as f:
            f.write(data)
        keep = False
        for name, command in commands(args.build, case, args.work, rnd, programs):
            try:
                run = subprocess.run(command, env=environment(), capture_output=True,
                                     timeout=args.timeout)
                code, errors = run.returncode, run.stderr.decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                code, errors = "timeout", ""
            if failed(code, errors):
                keep = True
                print("kept %s: %s %s" % (case, name, code), flush=True)
                with open("%s.%s.err" % (case, name), "w") as f:
                    f.write(errors)
        kept += keep
        if not keep:
            os.remove(case)
        cases += 1
    print("%d cases, %d kept" % (cases, kept))
    return 1 if kept else 0


if __name__ == "__main__":
    sys.exit(main())
