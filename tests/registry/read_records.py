#!/usr/bin/env python3
"""Reads hand-over records with Python's own json, base64 and datetime and
prints every value as one "path=value" line: times as UTC dates counted from
2001-01-01, data as hex. Fails (exit 1) when an object's keys differ from the
record's key list, in order, or a value has the wrong JSON type.

usage: read_records.py RecordType=file.json ..."""
import base64
import datetime
import json
import sys

REFERENCE = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)

# Keys in the writer's order; "?" marks an optional key; a tuple names a
# nested record.
REGISTRATION = ["version:int", "requestID:uuid", "identifier:uuid", "owner:int", "sourceDevice:int",
                "sourceInode:int", "sourceLength:int", "headerDigest:data", "geometry:data", "logicalSize:int",
                "readOnly:bool", "createdAt:date", "expiresAt:date", "?nativeMountBaseName:str",
                "?ownedBusyMark:str"]
BLOCK_IDENTITY = ["bsdName:str", "registryEntryID:int", "bootSessionUUID:uuid"]
WORKER = ["processID:int", "owner:int", "bootSessionUUID:uuid", "startedSeconds:int", "startedMicroseconds:int"]
RECEIPT = ["version:int", ("registration", REGISTRATION), ("worker", WORKER), "?claimID:uuid"]
RECORDS = {
    "SectorProbeRegistration": REGISTRATION,
    "SectorProbeBlockIdentity": BLOCK_IDENTITY,
    "SectorProbeBlockBinding": ["version:int", ("identity", BLOCK_IDENTITY), ("registration", REGISTRATION)],
    "SectorProbeWorkerIdentity": WORKER,
    "SectorProbeWorkerReceipt": RECEIPT,
    "SectorProbeWriteFailure": [("worker", RECEIPT), "code:int"],
    "ReaderOrigin": [("record", REGISTRATION), "capability:data"],
    "ContainerRegistration": ["name:str", "password:str", "?credentialToken:str", "?credentialVersion:int"],
}


def fail(message):
    print(message)
    sys.exit(1)


def walk(value, layout, path, out):
    if not isinstance(value, dict):
        fail(f"{path} is not an object")
    present = list(value.keys())
    expected = []
    for entry in layout:
        name = entry[0] if isinstance(entry, tuple) else entry.split(":")[0]
        optional = name.startswith("?")
        name = name.lstrip("?")
        if not optional or name in value:
            expected.append(name)
    if present != expected:
        fail(f"{path} keys {present} differ from {expected}")
    for entry in layout:
        if isinstance(entry, tuple):
            walk(value[entry[0]], entry[1], f"{path}.{entry[0]}", out)
            continue
        name, kind = entry.lstrip("?").split(":")
        if name not in value:
            continue
        item = value[name]
        where = f"{path}.{name}"
        if kind == "int":
            if type(item) is not int:
                fail(f"{where} is not an integer")
            out.append(f"{where}={item}")
        elif kind == "bool":
            if type(item) is not bool:
                fail(f"{where} is not a flag")
            out.append(f"{where}={'true' if item else 'false'}")
        elif kind == "date":
            if type(item) not in (int, float):
                fail(f"{where} is not a number")
            out.append(f"{where}={(REFERENCE + datetime.timedelta(seconds=item)).isoformat()}")
        elif kind == "data":
            out.append(f"{where}={base64.b64decode(item, validate=True).hex()}")
        elif kind == "uuid":
            if len(item) != 36 or item != item.upper():
                fail(f"{where} is not an upper-case UUID")
            out.append(f"{where}={item}")
        else:
            if type(item) is not str:
                fail(f"{where} is not a string")
            out.append(f"{where}={item}")


def main():
    out = []
    for argument in sys.argv[1:]:
        record, path = argument.split("=", 1)
        with open(path, encoding="utf-8") as f:
            walk(json.load(f), RECORDS[record], record, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
