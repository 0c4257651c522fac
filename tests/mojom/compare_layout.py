"""Compares a generated record layout with the golden one (# lines ignored)."""
import sys


def records(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


golden, generated = records(sys.argv[1]), records(sys.argv[2])
ok = True
names = {r[0] for r in golden} | {r[0] for r in generated}
by_golden = {r[0]: r for r in golden}
by_generated = {r[0]: r for r in generated}
for name in sorted(names):
    g, n = by_golden.get(name), by_generated.get(name)
    if g != n:
        ok = False
        print("%s\n  golden:    %s\n  generated: %s" % (name, " ".join(g or ["(missing)"]), " ".join(n or ["(missing)"])))
sys.exit(0 if ok else 1)
