"""End-to-end speed and memory of `pirovex index` over a library of at least a
million SMILES, with the default morgan fingerprint and with ecfp4.

    python bench/bench_cli.py [--rows N] [--threads N] [--format smi|csv] [--scratch DIR]
                              [--fingerprint morgan|ecfp4]... [--repeats N]

The library is the SMILES files of the shared data directory, each line with
an id, repeated until it has N rows (ids made unique), written once to a
scratch directory (--scratch; a tmpfs such as /dev/shm leaves out the disk's
time to put the index file on it). Each fingerprint is indexed twice in fresh
interpreters: once plainly, for the wall time, rows per second and the peak RSS beside the
index file's size, and once under cProfile, for how that time splits into
waiting for the records (read on a thread of their own while the last chunk
is fingerprinted, so only the wait shows), fingerprinting them (reading the
SMILES, the mask of those that read and their packed rows, in one call),
encoding the metadata blob from the records' texts, and building and saving
the index, one step that lays the rows out and writes them a part at a time
(the whole command leaves out the interpreter's start and imports; "other"
is the rest of it).
"""

import argparse
import csv
import glob
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA_DIR = REPO_ROOT / ".." / "shared" / "data"
FINGERPRINTS = ("morgan", "ecfp4")

# Run in the child: one index command, then its peak RSS in KiB on the last line.
MEASURED = """
import resource, sys
from pirovex.cli import main
status = main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
sys.exit(status)
"""

# The same under cProfile; prints the cumulative seconds of each stage.
PROFILED = """
import cProfile, pstats, sys
from pirovex.cli import main
profile = cProfile.Profile()
status = profile.runcall(main, sys.argv[1:])
stats = pstats.Stats(profile)
stages = {
    "read (waited for)": ("cli.py", "_read_ahead"),
    "fingerprint": ("_fingerprint_kind.py", "index_rows"),
    "metadata blob": ("_library_metadata.py", "finish"),
    "build and save": ("~", "_save_words"),
    "whole command": ("cli.py", "run_index"),
}
totals = dict.fromkeys(stages, 0.0)
for (file, _, function), (_, _, _, cumulative, _) in stats.stats.items():
    for stage, (file_end, name) in stages.items():
        # Built-ins ("~") by a part of their name, Python functions by theirs.
        if file.endswith(file_end) and (function == name or (file == "~" and name in function)):
            totals[stage] += cumulative
# The rest of the command: the glue between the stages.
totals["other"] = totals["whole command"] - sum(seconds for stage, seconds in totals.items()
                                                if stage != "whole command")
print(" ".join(f"{stage}={seconds:.2f}" for stage, seconds in totals.items()), file=sys.stderr)
sys.exit(status)
"""


def smiles_lines():
    """(SMILES, name) of every line of the shared SMILES files."""
    for path in sorted(glob.glob(str(DATA_DIR / "*.smi"))):
        with open(path, encoding="utf-8", errors="replace") as lines:
            for number, line in enumerate(lines, start=1):
                fields = line.split()
                if fields:
                    yield fields[0], f"{pathlib.Path(path).stem}:{number}"


def write_library(path, rows, file_format):
    source = list(smiles_lines())
    with open(path, "w", encoding="utf-8", newline="") as output:
        writer = csv.writer(output, lineterminator="\n") if file_format == "csv" else None
        if writer is not None:
            writer.writerow(("name", "smiles"))
        for row in range(rows):
            smiles, name = source[row % len(source)]
            name = f"{name}#{row // len(source)}"
            if writer is not None:
                writer.writerow((name, smiles))
            else:
                output.write(f"{smiles}\t{name}\n")


def cpu_name():
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or "unknown CPU"


def run(code, arguments, threads):
    environment = dict(os.environ, PIROVEX_NUM_THREADS=str(threads))
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", code, *arguments], env=environment, capture_output=True,
                          text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"pirovex index failed:\n{done.stderr}")
    return elapsed, done.stderr.strip().splitlines()[-1]


def run_anew(code, arguments, threads, output):
    """run(), the index made anew: replacing an older one would add the time to free its pages
    (about 80 ms for 365 MB on a tmpfs), which is not the indexing's."""
    output.unlink(missing_ok=True)
    return run(code, arguments, threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_100_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--format", choices=("smi", "csv"), default="smi")
    parser.add_argument("--scratch", help="folder for the library and the index files (default: the system's)")
    parser.add_argument("--fingerprint", choices=FINGERPRINTS, action="append",
                        help="a fingerprint to index with (again for more; default: each)")
    parser.add_argument("--repeats", type=int, default=1, help="plain runs of each, the fastest shown (1)")
    options = parser.parse_args()
    print(f"CPU: {cpu_name()}; PIROVEX_NUM_THREADS={options.threads}; Python {platform.python_version()}")
    with tempfile.TemporaryDirectory(prefix="bench_cli_", dir=options.scratch) as scratch:
        library = pathlib.Path(scratch) / f"library.{options.format}"
        write_library(library, options.rows, options.format)
        print(f"input: {options.rows:,} rows, {library.stat().st_size / 1e6:.0f} MB ({options.format}) in {scratch}")
        columns = ["--column", "smiles", "--id-column", "name"] if options.format == "csv" else []
        for fingerprint in options.fingerprint or FINGERPRINTS:
            output = pathlib.Path(scratch) / f"{fingerprint}.index"
            arguments = ["index", str(library), "-o", str(output), "-q", "--fingerprint", fingerprint, *columns]
            wall, peak_kib = min(run_anew(MEASURED, arguments, options.threads, output)
                                 for _ in range(options.repeats))
            size = output.stat().st_size
            peak = int(peak_kib) * 1024
            _, stages = run_anew(PROFILED, arguments, options.threads, output)
            print(f"{fingerprint:>7}: {wall:5.2f} s, {options.rows / wall / 1e6:.2f} M rows/s; "
                  f"peak RSS {peak / 1e6:,.0f} MB for a {size / 1e6:,.0f} MB index ({peak / size:.2f}x); "
                  f"profiled stages (s): {stages}")


if __name__ == "__main__":
    main()
