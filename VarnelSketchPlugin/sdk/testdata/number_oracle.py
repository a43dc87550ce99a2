# Reads lines "<hex float> <text>" and prints every line whose text differs
# from the decimal of the double's shortest repr, rounded to 16 fraction
# digits half away from zero, in plain notation without trailing zeros.
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 800
Q = Decimal("1e-16")


def oracle(x):
    s = format(Decimal(repr(x)).quantize(Q, rounding=ROUND_HALF_UP), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


bad = 0
count = 0
for line in open(sys.argv[1]):
    hexed, text = line.split()
    count += 1
    want = oracle(float.fromhex(hexed))
    if want != text:
        bad += 1
        if bad <= 10:
            print(hexed, text, want)
print("checked", count, "bad", bad)
sys.exit(1 if bad else 0)
