#!/usr/bin/env python3
"""Round trip of zrinter.Client.request from Python against the gateway
emulator, beside the C round trip of bench_roundtrip in the same run.

    python_roundtrip.py --build DIR [--count N] [--warmup N] [--rounds N] [--blocks N] [--bare]

DIR is a CMake build with the benchmarks (bench/bench_roundtrip) and the
library. zrinter is imported from the environment when it is installed, else
from python/ beside this folder with the build's library.

Each round alternates, in N blocks (default 5), so that both sides see the
same minutes of a machine whose speed drifts: bench_roundtrip (the C host on
libZRInterB2C, 200-byte and 2000-byte texts), bench_roundtrip once more with
SpinWaitUs=0, then the Python client with the same texts against the same
emulator (``bench_roundtrip --serve SIZE``, the emulator of the C run alone,
in a process of its own), pinned as the C run pins its threads. Both hosts
read the same settings (SpinWaitUs from the environment or the settings
file). Prints each round's medians (Python over all its round trips of the
round, C as the median of its blocks' medians) and the ratios Python / C.
With --bare each block also runs the package's library call alone (the text
encoded, no checks of its own, no call accounting, the answer decoded): the least any
ctypes wrapper of the library costs, beside which the package's own share
shows.
"""
import argparse
import importlib
import importlib.util
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SIZES = (200, 2000)
COMPANY = "ZRInter Futures"
LOGIN = "R|1|1|6011||X|CUST001|secret"


def import_zrinter(build):
    """The installed package, else the one of this source tree with the build's library."""
    if importlib.util.find_spec("zrinter") is None:
        sys.path.insert(0, str(HERE.parent / "python"))
        os.environ.setdefault("ZRINTER_LIBRARY", str(build / "src"))
    return importlib.import_module("zrinter")


def allowed_cores():
    return sorted(os.sched_getaffinity(0))


def core_for(role):
    """The cores of bench_roundtrip's roles: host thread, receive thread, emulator."""
    named = os.environ.get("ZRI_BENCH_CORES")
    if named:
        return int(named.split(",")[role])
    cores = allowed_cores()
    return cores[role % len(cores)]


def pinning_wanted():
    return len(allowed_cores()) >= 4 or "ZRI_BENCH_CORES" in os.environ


def percentile(sorted_samples, fraction):
    return sorted_samples[min(len(sorted_samples) - 1, int(fraction * len(sorted_samples)))]


def run_c(build, count, warmup, spin_off, workdir):
    env = dict(os.environ)
    if spin_off:
        env["SpinWaitUs"] = "0"
    out = subprocess.run([str(build / "bench" / "bench_roundtrip"), "--count", str(count), "--warmup",
                          str(warmup)], capture_output=True, text=True, cwd=workdir, env=env, timeout=600,
                         check=True).stdout
    medians = {}
    for size in SIZES:
        match = re.search(rf"^library\s+{size} B\s+median\s+([\d.]+) us\s+p99\s+([\d.]+) us", out, re.M)
        if not match:
            raise SystemExit(f"bench_roundtrip printed no library line for {size} B:\n{out}")
        medians[size] = (float(match.group(1)), float(match.group(2)))
    return medians, out.splitlines()[0]


class Gateway:
    """The emulator of bench_roundtrip's library run alone, answering SIZE-byte texts, in a process of its own."""

    def __init__(self, build, size):
        self.process = subprocess.Popen([str(build / "bench" / "bench_roundtrip"), "--serve", str(size)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(re.search(r":(\d+)$", line.strip()).group(1))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def bare_request(client):
    """The client's library call with nothing of the package around it (the text known to pass its checks)."""
    link = client._link
    call, customer = link._lib.send_and_wait_as_unchecked, link._customer
    buffer, stop = link._buffer(), link._stop_pointer

    def request(text):
        rc = call(0, customer, text.encode("ascii"), buffer, stop, -2)
        if rc:
            raise SystemExit(f"bare request failed: {rc}")
        return buffer.value.decode("ascii")

    return request


def run_python(zrinter, gateway, size, count, warmup, pinned, bare=False):
    """The sorted round trips of count requests after warmup, and the process's CPU time per round trip."""
    before = os.sched_getaffinity(0)
    if pinned:
        os.sched_setaffinity(0, {core_for(1)})  # the receive thread starts here and keeps it
    client = zrinter.Client(COMPANY, "127.0.0.1", gateway.port, LOGIN)
    client.open()
    try:
        if pinned:
            os.sched_setaffinity(0, {core_for(0)})
        head = "R|{:06d}|1|2001||X|CUST001|"
        padding = "q" * (size - len(head.format(0)))
        request = bare_request(client) if bare else client.request
        samples = []
        clock = time.perf_counter_ns
        cpu_start = None
        for i in range(warmup + count):
            text = head.format(i % 1000000) + padding
            if i == warmup:
                cpu_start = resource.getrusage(resource.RUSAGE_SELF)
            t0 = clock()
            answer = request(text)
            t1 = clock()
            if i >= warmup:
                samples.append((t1 - t0) / 1000.0)
        usage = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (usage.ru_utime + usage.ru_stime - cpu_start.ru_utime - cpu_start.ru_stime) * 1e6 / count
        if len(answer.encode("gbk")) != size:
            print(f"note: answer of {len(answer)} bytes", file=sys.stderr)
    finally:
        client.close()
        os.sched_setaffinity(0, before)
    samples.sort()
    return samples, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="CMake build with the benchmarks")
    parser.add_argument("--count", type=int, default=20000, help="round trips of each kind in a round")
    parser.add_argument("--warmup", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--blocks", type=int, default=5,
                        help="each round alternates C and Python in this many blocks, so that both see the same "
                             "minutes of a machine whose speed drifts")
    parser.add_argument("--bare", action="store_true",
                        help="also time the package's library call alone, without the package's code around it")
    args = parser.parse_args()
    build = args.build.resolve()
    zrinter = import_zrinter(build)
    pinned = pinning_wanted()
    print(f"zrinter {zrinter.__version__} on {zrinter.library_path()}, Python {sys.version.split()[0]}")
    block_count = max(1, args.count // args.blocks)
    block_warmup = max(1, args.warmup // args.blocks)
    ratios = {size: ([], []) for size in SIZES}
    with tempfile.TemporaryDirectory() as workdir:  # bench_roundtrip writes its log file there
        for round_number in range(1, args.rounds + 1):
            gateways = {size: Gateway(build, size) for size in SIZES}
            try:
                c_medians = {size: ([], []) for size in SIZES}
                py_samples = {size: [] for size in SIZES}
                bare_samples = {size: [] for size in SIZES}
                py_cpu = {size: [] for size in SIZES}
                for block in range(args.blocks):
                    c, placement = run_c(build, block_count, block_warmup, False, workdir)
                    c_nospin, _ = run_c(build, block_count, block_warmup, True, workdir)
                    if round_number == 1 and block == 0:
                        print(placement)
                    for size in SIZES:
                        c_medians[size][0].append(c[size][0])
                        c_medians[size][1].append(c_nospin[size][0])
                        samples, cpu = run_python(zrinter, gateways[size], size, block_count, block_warmup, pinned)
                        py_samples[size].extend(samples)
                        py_cpu[size].append(cpu)
                        if args.bare:
                            samples, _ = run_python(zrinter, gateways[size], size, block_count, block_warmup, pinned,
                                                    bare=True)
                            bare_samples[size].extend(samples)
            finally:
                for gateway in gateways.values():
                    gateway.close()
            for size in SIZES:
                samples = sorted(py_samples[size])
                median = statistics.median(samples)
                p99, p999 = percentile(samples, 0.99), percentile(samples, 0.999)
                c_median = statistics.median(c_medians[size][0])
                c_nospin_median = statistics.median(c_medians[size][1])
                ratio, ratio_nospin = median / c_median, median / c_nospin_median
                ratios[size][0].append(ratio)
                ratios[size][1].append(ratio_nospin)
                print(f"round {round_number} {size:5d} B  Python median {median:6.1f} us  p99 {p99:6.1f} us  "
                      f"p99.9 {p999:6.1f} us  cpu {statistics.median(py_cpu[size]):6.1f} us/rt | C median "
                      f"{c_median:6.1f} us (SpinWaitUs=0: {c_nospin_median:6.1f} us) | Python / C {ratio:.2f} x "
                      f"(/ C without spin {ratio_nospin:.2f} x)")
                if args.bare:
                    bare = statistics.median(bare_samples[size])
                    print(f"round {round_number} {size:5d} B  library call alone from Python: median {bare:6.1f} us, "
                          f"{bare / c_median:.2f} x C; the package's share {median - bare:5.1f} us")
    for size in SIZES:
        plain, nospin = ratios[size]
        print(f"{size:5d} B  median of the rounds: Python / C {statistics.median(plain):.2f} x, "
              f"Python / C with SpinWaitUs=0 {statistics.median(nospin):.2f} x (target 1.25 x)")


if __name__ == "__main__":
    main()
