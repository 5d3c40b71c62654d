"""Summarises a py-spy raw (folded) profile: self and inclusive share per function.

    python bench/fold_profile.py prof.txt [TOP_SELF] [TOP_INCLUSIVE]

Frames of one function at several lines are merged; addresses without a
symbol (stripped libraries) stay as they are.
"""
import collections
import re
import sys


def frame_name(frame: str) -> str:
    frame = re.sub(r"\s*\(.*?\)$", "", frame)  # the "(file:line)" suffix
    return re.sub(r"\(.*", "", frame).strip()[:110]


def main(argv):
    own, inclusive, total = collections.Counter(), collections.Counter(), 0
    with open(argv[1]) as fh:
        for line in fh:
            stack, _, count = line.rstrip().rpartition(" ")
            count = int(count)
            total += count
            frames = [frame_name(f) for f in stack.split(";")]
            own[frames[-1]] += count
            for f in set(frames):
                inclusive[f] += count
    top_self = int(argv[2]) if len(argv) > 2 else 25
    top_incl = int(argv[3]) if len(argv) > 3 else 45
    print(f"total samples {total}\n--- self")
    for f, c in own.most_common(top_self):
        print(f"{100 * c / total:5.1f}%  {f}")
    print("--- inclusive")
    for f, c in inclusive.most_common(top_incl):
        print(f"{100 * c / total:5.1f}%  {f}")


if __name__ == "__main__":
    main(sys.argv)
