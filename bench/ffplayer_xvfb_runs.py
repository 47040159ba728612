#!/usr/bin/env python3
"""Runs build/ffplayer again and again on X11 under a private Xvfb, with a
window of its own or drawing into a host window made here (-wid), and
counts the runs that end cleanly: exit code 0, no Xlib error, psEnd and
psStop printed, within a bound.

    bench/ffplayer_xvfb_runs.py [--runs N] [--mode own|host|both] CLIP
"""
import argparse
import ctypes
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_xvfb():
    number = 150
    while os.path.exists(f"/tmp/.X11-unix/X{number}"):
        number += 1
    display = f":{number}"
    server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for _ in range(200):
        handle = xlib.XOpenDisplay(display.encode())
        if handle:
            return server, display, xlib, handle
        time.sleep(0.05)
    server.kill()
    sys.exit("Xvfb did not start")


def host_window(xlib, handle):
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                         ctypes.c_ulong]
    xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    window = xlib.XCreateSimpleWindow(handle, xlib.XDefaultRootWindow(handle), 0, 0, 640, 480, 0, 0, 0)
    xlib.XMapWindow(handle, window)
    xlib.XSync(handle, 0)
    return window


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--mode", choices=["own", "host", "both"], default="both")
    parser.add_argument("clip")
    args = parser.parse_args()
    server, display, xlib, handle = start_xvfb()
    env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy")
    tool = os.path.join(ROOT, "build", "ffplayer")
    modes = ["own", "host"] if args.mode == "both" else [args.mode]
    window = host_window(xlib, handle)
    try:
        for mode in modes:
            counts = {"clean": 0, "crash": 0, "xerror": 0, "hang": 0, "other": 0}
            started = time.monotonic()
            for run in range(args.runs):
                command = [tool, args.clip] if mode == "own" else [tool, "-wid", str(window), args.clip]
                try:
                    done = subprocess.run(command, env=env, capture_output=True, text=True,
                                          timeout=60, stdin=subprocess.DEVNULL)
                except subprocess.TimeoutExpired:
                    counts["hang"] += 1
                    print(f"{mode} run {run}: hung", flush=True)
                    continue
                xerror = "X Error" in done.stderr or "Xlib" in done.stderr
                ended = "psEnd" in done.stdout and "psStop" in done.stdout
                if done.returncode < 0 or done.returncode > 128:
                    counts["crash"] += 1
                elif xerror:
                    counts["xerror"] += 1
                elif done.returncode == 0 and ended:
                    counts["clean"] += 1
                    continue
                else:
                    counts["other"] += 1
                print(f"{mode} run {run}: exit {done.returncode}\n{done.stderr[-2000:]}", flush=True)
            print(f"{mode} window: {counts['clean']} of {args.runs} clean, crashes {counts['crash']}, "
                  f"Xlib errors {counts['xerror']}, hangs {counts['hang']}, other {counts['other']} "
                  f"({time.monotonic() - started:.0f} s)", flush=True)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
