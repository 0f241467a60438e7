"""The tool's hidden names, made as the tool makes them (with their mark), for cases that plant a dead run's files."""
import random


def _mark(digits, high):
    value = 2166136261
    for byte in b"prtconv" + digits.encode() + high.to_bytes(4, "big"):
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def hidden_name(pid, tail, high=None):
    """'.prtconv-<pid>-<16 hex>' + tail, marked as the tool marks its own."""
    high = random.getrandbits(32) if high is None else high
    digits = str(pid)
    return f".prtconv-{digits}-{(high << 32) | _mark(digits, high):016x}{tail}"


# The marker by which a run announces, on a local file system, that it is about to give a hidden name there.
MARKER = hidden_name(0, ".pending", 0)
