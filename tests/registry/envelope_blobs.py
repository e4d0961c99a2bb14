#!/usr/bin/env python3
"""Builds credential envelopes byte by byte from the envelope's layout table,
independently of the C++ encoders, and writes each to OUT/<name>.bin. Prints
one manifest line per blob:

  name|expected kind|header backups permitted|outcome|kind|password length|
  key-file lengths|private-key lengths|header-backup length|tweak

The outcome is "ok:<summary>" (see summary()) or the POSIX error's symbol.
Every item byte, and every password byte, is fill(n, seed): never zero.

usage: envelope_blobs.py OUT"""
import os
import struct
import sys

MIB = 1048576


def fill(n, seed):
    period = bytes(((seed + 7 * i) % 251) + 1 for i in range(251))
    return (period * (n // 251 + 1))[:n]


def u32(value):
    return struct.pack(">I", value)


def build(kind, password, keys, privs, backup, groups=(), count_override=None):
    """The envelope of the layout table: header, password, key-file entries,
    kind 5's groups, kind 6's private-key entries, header backup."""
    out = b"TVMTVC" + bytes([kind, 0]) + u32(len(password))
    out += u32(len(keys) if count_override is None else count_override)
    if kind == 4:
        out += u32(len(backup))
    elif kind == 5:
        out += u32(len(groups))
    elif kind == 6:
        out += u32(len(privs)) + u32(len(backup) if backup else 0)
    out += password
    for key in keys:
        out += u32(len(key)) + key
    for group_password, group_keys in groups:
        out += u32(len(group_password)) + u32(len(group_keys)) + group_password
        for key in group_keys:
            out += u32(len(key)) + key
    for key in privs:
        out += u32(len(key)) + key
    if kind in (4, 6) and backup:
        out += backup
    return out


def summary(password, keys, backup, privs):
    """Lengths of every field and a sum of all their bytes, as the C++ test
    prints them from the decoded fields."""
    total = sum(password) + sum(sum(k) for k in keys) + sum(sum(k) for k in privs) + (sum(backup) if backup else 0)
    return "P={} K={} E={} F={} S={}".format(
        len(password), ",".join(str(len(k)) for k in keys), len(backup) if backup else 0,
        ",".join(str(len(k)) for k in privs), total % (1 << 32))


CASES = []


def case(name, kind, expected_kind=3, permit=False, outcome="ok", password=0, keys=(), privs=(), backup=0,
         tweak="none", zero_in_password=False, count_override=None):
    CASES.append(dict(name=name, kind=kind, expected_kind=expected_kind, permit=permit, outcome=outcome,
                      password=password, keys=list(keys), privs=list(privs), backup=backup, tweak=tweak,
                      zero=zero_in_password, count_override=count_override))


def cases():
    # Passwords.
    case("k3-empty", 3)
    case("k3-password-511", 3, password=511, keys=[3])
    case("k3-password-512", 3, password=512, outcome="EINVAL")
    case("k3-password-zero", 3, password=8, zero_in_password=True, outcome="EINVAL")
    case("k6-password-zero", 6, password=8, privs=[4], zero_in_password=True, outcome="EINVAL")
    # Entries.
    case("k3-key-1", 3, keys=[1])
    case("k3-key-1MiB", 3, password=5, keys=[MIB, 2])
    case("k3-key-0", 3, keys=[0], outcome="EINVAL")
    case("k3-key-1MiB+1", 3, keys=[MIB + 1], outcome="EINVAL")
    case("k6-private-1MiB", 6, privs=[MIB])
    case("k6-private-1MiB+1", 6, privs=[MIB + 1], outcome="EINVAL")
    case("k6-private-0-length", 6, privs=[0], outcome="EINVAL")
    # Private-key counts.
    case("k6-private-count-0", 6, privs=[], outcome="EINVAL")
    case("k6-private-count-1", 6, password=3, keys=[9], privs=[7])
    case("k6-private-count-16", 6, privs=[5] * 16)
    case("k6-private-count-17", 6, privs=[5] * 17, outcome="EINVAL")
    # Whole sizes: exactly 8 MiB, and one byte more.
    filler = 8388608 - 16 - 7 * (MIB + 4) - 4
    case("k3-total-8MiB", 3, keys=[MIB] * 7 + [filler])
    case("k3-total-8MiB+1", 3, keys=[MIB] * 7 + [filler + 1], outcome="EINVAL")
    filler6 = 8388608 - 24 - 7 * (MIB + 4) - 4 - 100
    case("k6-total-8MiB", 6, expected_kind=4, permit=True, keys=[MIB] * 7, privs=[filler6], backup=100)
    case("k6-total-8MiB+1", 6, expected_kind=4, permit=True, keys=[MIB] * 7, privs=[filler6 + 1], backup=100,
         outcome="EINVAL")
    # One byte more or less than the fields describe.
    case("k3-trailing-byte", 3, password=4, keys=[10], tweak="append", outcome="EINVAL")
    case("k3-missing-byte", 3, password=4, keys=[10], tweak="truncate", outcome="EINVAL")
    case("k4-missing-backup-byte", 4, expected_kind=4, permit=True, keys=[3], backup=50, tweak="truncate",
         outcome="EINVAL")
    case("k4-trailing-byte", 4, expected_kind=4, permit=True, backup=50, tweak="append", outcome="EINVAL")
    case("k6-trailing-byte", 6, privs=[3], tweak="append", outcome="EINVAL")
    case("k6-missing-byte", 6, privs=[3], tweak="truncate", outcome="EINVAL")
    # The remaining/5 >= count pre-check: three 1-byte entries are 15 bytes.
    case("k3-count-fits", 3, keys=[1, 1, 1])
    case("k3-count-one-over", 3, keys=[1, 1, 1], count_override=4, outcome="EINVAL")
    case("k3-count-huge", 3, keys=[1, 1, 1], count_override=0xFFFFFFFF, outcome="EINVAL")
    case("k6-private-ends-in-backup", 6, expected_kind=4, permit=True, privs=[20], backup=10, tweak="private-long",
         outcome="EINVAL")
    # Kinds and what the caller expects.
    case("k4-permitted", 4, expected_kind=4, permit=True, password=6, keys=[8], backup=200)
    case("k4-not-permitted", 4, expected_kind=4, permit=False, backup=200, outcome="EINVAL")
    case("k4-as-kind-3", 4, expected_kind=3, backup=200, outcome="EINVAL")
    case("k3-as-kind-4", 3, expected_kind=4, permit=True, outcome="EINVAL")
    case("k4-backup-0", 4, expected_kind=4, permit=True, tweak="backup-0", outcome="EINVAL")
    case("k5-refused", 5, tweak="group", outcome="ENOTSUP")
    case("k5-refused-for-4", 5, expected_kind=4, permit=True, tweak="group", outcome="ENOTSUP")
    case("k6-no-backup-for-3", 6, privs=[12])
    case("k6-no-backup-for-4", 6, expected_kind=4, permit=True, privs=[12], outcome="EINVAL")
    case("k6-backup-for-4", 6, expected_kind=4, permit=True, privs=[12], backup=33)
    case("k6-backup-not-permitted", 6, expected_kind=4, permit=False, privs=[12], backup=33, outcome="EINVAL")
    case("k6-backup-for-3", 6, expected_kind=3, privs=[12], backup=33, outcome="EINVAL")
    case("k6-for-kind-5", 6, expected_kind=5, privs=[12], outcome="EINVAL")
    case("k6-backup-1MiB+1", 6, expected_kind=4, permit=True, privs=[12], backup=MIB + 1, outcome="EINVAL")
    # Headers.
    case("bad-magic", 3, tweak="magic", outcome="EINVAL")
    case("reserved-byte", 3, tweak="reserved", outcome="EINVAL")
    case("kind-7", 3, tweak="kind-7", outcome="EINVAL")
    case("seven-bytes", 3, tweak="seven", outcome="EINVAL")
    case("k3-fifteen-bytes", 3, tweak="fifteen", outcome="EINVAL")
    case("k6-nineteen-bytes", 6, privs=[1], tweak="nineteen", outcome="EINVAL")


def blob(c):
    password = bytearray(fill(c["password"], 1))
    if c["zero"]:
        password[len(password) // 2] = 0
    password = bytes(password)
    keys = [fill(n, 10 + i) for i, n in enumerate(c["keys"])]
    privs = [fill(n, 100 + i) for i, n in enumerate(c["privs"])]
    backup = fill(c["backup"], 200) if c["backup"] else None
    tweak = c["tweak"]
    groups = [(fill(5, 50), [fill(3, 51)])] if tweak == "group" else ()
    if c["kind"] == 4 and backup is None:
        backup = b""
    data = build(c["kind"], password, keys, privs, backup, groups, c["count_override"])
    if tweak == "append":
        data += b"\x01"
    elif tweak == "truncate":
        data = data[:-1]
    elif tweak == "magic":
        data = b"TVMTVD" + data[6:]
    elif tweak == "reserved":
        data = data[:7] + b"\x01" + data[8:]
    elif tweak == "kind-7":
        data = data[:6] + b"\x07" + data[7:]
    elif tweak == "seven":
        data = data[:7]
    elif tweak == "fifteen":
        data = data[:15]
    elif tweak == "nineteen":
        data = data[:19]
    elif tweak == "private-long":
        # The private key's length field claims 5 bytes of the header backup.
        at = 24 + len(password)
        data = data[:at] + u32(25) + data[at + 4:]
    outcome = c["outcome"]
    if outcome == "ok":
        outcome = "ok:" + summary(password, keys, backup if backup else None, privs)
    return data, outcome


def main():
    out = sys.argv[1]
    cases()
    for c in CASES:
        data, outcome = blob(c)
        with open(os.path.join(out, c["name"] + ".bin"), "wb") as f:
            f.write(data)
        print("|".join([c["name"], str(c["expected_kind"]), "1" if c["permit"] else "0", outcome, str(c["kind"]),
                        str(c["password"]), ",".join(map(str, c["keys"])), ",".join(map(str, c["privs"])),
                        str(c["backup"]), c["tweak"] + ("+zero" if c["zero"] else "") +
                        ("+count" if c["count_override"] is not None else "")]))


if __name__ == "__main__":
    main()
