#!/usr/bin/python3
"""End-to-end tests of --stats: the numbers against exact arithmetic (fractions) and numpy's
longdouble, the same file from every export form's read, and the quick look decoded with PIL.

Usage: statistics_test.py TAPSIFT MAKE_TAPFILE
"""
import csv
import math
import os
import random
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

import numpy as np
from PIL import Image
from pyhdf.SD import SD, SDC

TAPSIFT, MAKE_TAPFILE = sys.argv[1], sys.argv[2]

# The picture's geometry and colours (formats/look_picture.hpp).
TOP = (90, 50, 1400, 340)
BOTTOM = (90, 480, 1400, 380)
MARKER_STRIP = 9
DEAD, SATURATED, NAN_COLOUR = (220, 0, 0), (255, 140, 0), (200, 0, 200)
SCALE_BOTTOM, SCALE_TOP, OVER_SCALE = (68, 1, 84), (253, 231, 37), (255, 0, 0)


def nearest(value):
    """The double nearest the exact rational `value` (ties to even)."""
    if value == 0:
        return 0.0
    sign = -1.0 if value < 0 else 1.0
    value = abs(value)
    e = value.numerator.bit_length() - value.denominator.bit_length()
    while Fraction(2) ** e > value:
        e -= 1
    while Fraction(2) ** (e + 1) <= value:
        e += 1
    scaled = value * Fraction(2) ** (52 - e)
    whole = math.floor(scaled)
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    return sign * math.ldexp(whole, e - 52)


def nearest_root(square):
    """The double nearest sqrt(square) for a rational square >= 0."""
    if square == 0:
        return 0.0
    bits = 300
    scaled = square.numerator * 4 ** bits
    root = math.isqrt(scaled // square.denominator)
    exact = root * root * square.denominator == scaled
    below = Fraction(root, 2 ** bits)
    return nearest(below if exact else below + Fraction(1, 2 ** (bits + 1)))


def exact_stats(values, m):
    """Mean, std, rms, min, max of integer `values` times the double m, each the nearest double."""
    n = len(values)
    s = sum(values)
    q = sum(v * v for v in values)
    mf = Fraction(m)
    return {
        "mean": nearest(mf * Fraction(s, n)),
        "std": nearest_root(mf * mf * Fraction(n * q - s * s, n * n)),
        "rms": nearest_root(mf * mf * Fraction(q, n)),
        "min": m * min(values) if m >= 0 else m * max(values),
        "max": m * max(values) if m >= 0 else m * min(values),
    }


def run(*args, check=True):
    result = subprocess.run([TAPSIFT, *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"tapsift {' '.join(args)}: {result.returncode}\n{result.stderr}")
    return result


def make(path, *args):
    subprocess.run([MAKE_TAPFILE, path, *args], check=True, capture_output=True)


def read_stats(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_time_series(path):
    sd = SD(path, SDC.READ)
    try:
        return np.array(sd.select(sd.nametoindex("Time_Series")).get())
    finally:
        sd.end()


class Statistics(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_integer_statistics_are_the_nearest_doubles_of_the_exact_values(self):
        # Small cases where the plain double formulas miss: a multiplier that is no short
        # decimal, values at the int32 limits, a negative multiplier.
        cases = [
            ("int16", 0.1, [[1, 2, 3, -32768, 32767, 7], [5, 5, 5, 5, 5, 5]]),
            ("int32", 0.7, [[2147483647, -2147483648, 12345, 9, 9, 1]]),
            ("int32", -0.3, [[3, 9, 27, 27, 3, -1]]),
            ("uint16", 3.0517578125e-05, [[0, 65535, 65535, 1, 2, 3]]),
        ]
        for cls, m, rows in cases:
            with self.subTest(cls=cls, m=m):
                hdf = self.path("exact.hdf")
                flat = ",".join(str(v) for row in rows for v in row)
                make(hdf, "--taps", str(len(rows)), "--samples", str(len(rows[0])), "--ts-type",
                     cls, "--ts-values", flat, "--multiplier", repr(m))
                run("-q", "-e", "none", "--stats", hdf)
                got = read_stats(self.path("run42_stats.csv"))
                lowest, highest = {"int16": (-32768, 32767), "int32": (-2**31, 2**31 - 1),
                                   "uint16": (0, 65535)}[cls]
                for i, (row, values) in enumerate(zip(got, rows)):
                    want = exact_stats(values, m)
                    for key in ("mean", "std", "rms", "min", "max"):
                        self.assertEqual(float(row[key]), want[key], f"{key} of row {i}")
                        # Shortest decimals: the text is repr's, which is the shortest.
                        self.assertEqual(float(row[key]), float(repr(float(row[key]))))
                    first_min = values.index(min(values)) + 1
                    first_max = values.index(max(values)) + 1
                    if m < 0:
                        first_min, first_max = first_max, first_min
                    self.assertEqual(int(row["min_sample"]), first_min)
                    self.assertEqual(int(row["max_sample"]), first_max)
                    self.assertEqual(int(row["at_limits"]),
                                     sum(v in (lowest, highest) for v in values))
                    self.assertEqual(int(row["samples"]), len(values))
                    self.assertEqual(row["nan"], "0")
                    self.assertEqual(float(row["tap"]), 101 + i)

    def test_every_export_reads_the_file_once_and_gives_the_same_statistics(self):
        # Rows longer than a piece of the pass of its own (1 MB) and many short rows.
        for taps, samples in ((3, 700_000), (300, 2_000)):
            with self.subTest(taps=taps, samples=samples):
                hdf = self.path("forms.hdf")
                make(hdf, "--taps", str(taps), "--samples", str(samples), "--seed", "7")
                texts = {}
                for form in ("none", "ascii", "hex", "binary"):
                    run("-q", "-e", form, "--stats", hdf)
                    with open(self.path("run42_stats.csv")) as f:
                        texts[form] = f.read()
                for form in ("ascii", "hex", "binary"):
                    self.assertEqual(texts[form], texts["none"], form)
                # Against the values themselves (the binary export holds them exactly).
                values = np.fromfile(self.path("run42.bin"), dtype="<i2").reshape(samples, taps).T
                rows = read_stats(self.path("run42_stats.csv"))
                for i in (0, taps - 1):
                    v = [int(x) for x in values[i]]
                    want = exact_stats(v, 0.001)
                    for key in ("mean", "std", "rms", "min", "max"):
                        self.assertEqual(float(rows[i][key]), want[key], f"{key} of row {i}")
                    self.assertEqual(int(rows[i]["min_sample"]), v.index(min(v)) + 1)

    def test_floats_leave_nans_out_and_stay_within_a_few_ulps_of_longdouble(self):
        values = [[1.5, float("nan"), -2.25, float("inf"), 0.125, float("nan")],
                  [float("nan")] * 6]
        hdf = self.path("floats.hdf")
        make(hdf, "--taps", "2", "--samples", "6", "--ts-type", "float64", "--ts-values",
             ",".join(repr(v) for row in values for v in row), "--multiplier", "2")
        run("-q", "-e", "none", "--stats", hdf)
        rows = read_stats(self.path("run42_stats.csv"))
        self.assertEqual((rows[0]["samples"], rows[0]["nan"], rows[0]["at_limits"]), ("4", "2", "1"))
        self.assertEqual((rows[0]["min"], rows[0]["max"]), ("-4.5", "inf"))
        self.assertEqual((rows[0]["min_sample"], rows[0]["max_sample"]), ("3", "4"))
        self.assertEqual(rows[1]["samples"], "0")
        self.assertEqual(rows[1]["nan"], "6")
        self.assertEqual(rows[1]["mean"], "")

        # A million samples of single and double: a running double sum would be off by far more.
        for cls in ("float32", "float64"):
            with self.subTest(cls=cls):
                hdf = self.path("million.hdf")
                make(hdf, "--taps", "2", "--samples", "1000000", "--ts-type", cls, "--seed", "5",
                     "--multiplier", "0.1")
                run("-q", "-e", "none", "--stats", hdf)
                rows = read_stats(self.path("run42_stats.csv"))
                ts = read_time_series(hdf).astype(np.longdouble)
                m = np.longdouble(0.1)
                for i in range(2):
                    x = ts[i]
                    mean = x.mean()
                    want = {"mean": m * mean, "rms": abs(m) * np.sqrt((x * x).mean()),
                            "std": abs(m) * np.sqrt(((x - mean) ** 2).mean())}
                    for key, exact in want.items():
                        got = float(rows[i][key])
                        ulp = math.ulp(got)
                        self.assertLessEqual(abs(np.longdouble(got) - exact), 4 * ulp,
                                             f"{key} of row {i}")

    def test_the_quick_look_shows_a_dead_tap_a_spike_and_a_saturated_tap(self):
        taps, samples = 20, 300
        noise = random.Random(1)
        rows = [[noise.randint(-100, 100) for s in range(samples)] for t in range(taps)]
        dead, spiked, saturated, spike_at = 4, 9, 15, 150
        rows[dead] = [12] * samples
        rows[spiked][spike_at] = 30000
        # Saturated near its other values, so that the spike stays the largest range.
        rows[saturated] = [32700 + s % 50 for s in range(samples)]
        rows[saturated][100:120] = [32767] * 20
        hdf = self.path("look.hdf")
        make(hdf, "--taps", str(taps), "--samples", str(samples), "--ts-values",
             ",".join(str(v) for row in rows for v in row), "--name", "look")
        run("-q", "-e", "none", "--stats", hdf)
        image = Image.open(self.path("look_look.png")).convert("RGB")
        self.assertEqual(image.size, (1600, 900))

        left, top, width, height = TOP
        def marked(tap, strip, colour):
            x = int(left + (tap + 0.5) * width / taps)
            y = top + height + strip * MARKER_STRIP + MARKER_STRIP // 2 + 1
            return any(image.getpixel((x + dx, y)) == colour for dx in (-1, 0, 1))
        for tap in range(taps):
            self.assertEqual(marked(tap, 0, DEAD), tap == dead, f"dead mark of tap {tap}")
            self.assertEqual(marked(tap, 1, SATURATED), tap == saturated,
                             f"saturated mark of tap {tap}")
            self.assertFalse(marked(tap, 2, NAN_COLOUR), f"NaN mark of tap {tap}")

        left, top, width, height = BOTTOM
        def pixel(tap, sample):
            return image.getpixel((left + int((sample + 0.5) * width / samples),
                                   top + int((tap + 0.5) * height / taps)))
        def share(tap, colour):
            return sum(pixel(tap, s) == colour for s in range(samples)) / samples
        self.assertEqual(share(dead, SCALE_BOTTOM), 1.0)
        self.assertLess(share(dead + 1, SCALE_BOTTOM), 0.1)
        # The spike is far above the top of the scale, in its own colour, and nothing else is.
        self.assertEqual(pixel(spiked, spike_at), OVER_SCALE)
        over = [(t, s) for t in range(taps) for s in range(samples) if pixel(t, s) == OVER_SCALE]
        self.assertTrue(set(over) <= {(spiked, spike_at - 1), (spiked, spike_at)}, over)

    def test_merged_rows_still_show_a_dead_tap(self):
        taps, samples, dead = 1000, 40, 613
        rows = [[(t * 13 + s * 7) % 50 for s in range(samples)] for t in range(taps)]
        rows[dead] = [3] * samples
        hdf = self.path("many.hdf")
        make(hdf, "--taps", str(taps), "--samples", str(samples), "--ts-values",
             ",".join(str(v) for row in rows for v in row))
        run("-q", "-e", "none", "--stats", hdf)
        image = Image.open(self.path("run42_look.png")).convert("RGB")
        left, top, width, height = BOTTOM
        y = top + dead * height // taps
        self.assertIn(SCALE_BOTTOM, [image.getpixel((left + width // 2, y + k)) for k in (-1, 0, 1)])
        others = [image.getpixel((left + width // 2, top + k)) for k in range(0, height, 10)]
        self.assertNotIn(SCALE_BOTTOM, others[:20])

    def test_info_with_stats_is_a_usage_error(self):
        hdf = self.path("t.hdf")
        make(hdf)
        result = run("--info", "--stats", hdf, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--stats", result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["t.hdf"])


class TapListsAndStrides(unittest.TestCase):
    """Every export form, the statistics and the picture of a tap list and a stride hold the
    rows asked, in the order asked, and every STEP-th sample."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_form_holds_the_rows_asked_in_order_and_every_step_th_sample(self):
        cases = [
            # taps, samples, --taps, --samples, the rows kept (0-based), first and last column,
            # step
            (6, 50, "104,102,105:106", "2:49:3", [3, 1, 4, 5], 1, 48, 3),
            (6, 50, "101:103", "::7", [0, 1, 2], 0, 49, 7),
            (300, 20_000, "101:250,251:400", "5::10000", list(range(300)), 4, 19999, 10000),
            (40, 3_000, "140,101,120:121", "1:3000:1", [39, 0, 19, 20], 0, 2999, 1),
        ]
        for taps, samples, tap_list, sample_range, rows, first, last, step in cases:
            with self.subTest(taps=tap_list, samples=sample_range):
                hdf = os.path.join(self.dir, "list.hdf")
                make(hdf, "--taps", str(taps), "--samples", str(samples), "--seed", "3")
                run("-q", "-e", "binary", hdf)
                whole = np.fromfile(os.path.join(self.dir, "run42.bin"), dtype="<i2")
                whole = whole.reshape(samples, taps).T
                want = whole[rows][:, first:last + 1:step]
                for form in ("binary", "ascii", "hex"):
                    run("-q", "-e", form, "--stats", f"--taps={tap_list}",
                        f"--samples={sample_range}", hdf)
                    path = os.path.join(self.dir, "run42." + {"binary": "bin", "ascii": "asc",
                                                              "hex": "hex"}[form])
                    if form == "binary":
                        got = np.fromfile(path, dtype="<i2").reshape(want.shape[1], len(rows)).T
                    elif form == "hex":
                        with open(path) as f:
                            got = np.array([[int(line[i:i + 4], 16) - 32768
                                             for i in range(0, len(line.rstrip("\n")), 4)]
                                            for line in f])
                    else:
                        with open(path) as f:
                            got = np.rint(np.array([[float(v) for v in line.split()]
                                                    for line in f]) * 1000).astype(int)
                    self.assertTrue(np.array_equal(got, want), form)
                stats = read_stats(os.path.join(self.dir, "run42_stats.csv"))
                self.assertEqual([int(r["tap"]) for r in stats], [101 + r for r in rows])
                for row, kept in zip(stats, want):
                    v = [int(x) for x in kept]
                    self.assertEqual(float(row["mean"]), exact_stats(v, 0.001)["mean"])
                    self.assertEqual(int(row["min_sample"]), first + 1 + v.index(min(v)) * step)
                image = Image.open(os.path.join(self.dir, "run42_look.png"))
                self.assertEqual(image.size, (1600, 900))

    def test_a_missing_tap_or_a_row_asked_twice_is_refused_by_name(self):
        hdf = os.path.join(self.dir, "t.hdf")
        make(hdf, "--taps", "6")
        for taps, named in (("101,109", "109"), ("101:104,102", "Tap 102")):
            result = run("-q", "-e", "ascii", f"--taps={taps}", hdf, check=False)
            self.assertEqual(result.returncode, 1, taps)
            self.assertIn(named, result.stderr)
            self.assertEqual(sorted(os.listdir(self.dir)), ["t.hdf"])
        for samples in ("1:5:0", "1:5:x", "1:5:-2"):
            self.assertEqual(run("-e", "ascii", f"--samples={samples}", hdf, check=False).returncode, 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
