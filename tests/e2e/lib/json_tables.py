"""Checks that a --json document states the facts of the table the same
command line prints without --json.

    json_tables.py builds TABLE_OUT JSON_OUT SERIAL
    json_tables.py devices TABLE_OUT JSON_OUT

TABLE_OUT and JSON_OUT are the standard outputs of the two runs. JSON_OUT
must hold nothing but one JSON document. Exits 1 with the differences.
"""
import json
import re
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)  # the whole of standard output, or it fails


def table_builds(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    if "Build          \tVersion        " not in lines:
        return []
    rows = lines[lines.index("Build          \tVersion        ") + 1:]
    return [tuple(c.rstrip() for c in row.split("\t")) for row in rows if row]


def check_builds(table_out, json_out, serial):
    doc = load(json_out)
    problems = []
    if doc.get("serial") != serial:
        problems.append(f"serial {doc.get('serial')!r}, expected {serial!r}")
    builds = doc.get("builds")
    if not isinstance(builds, list):
        return problems + ["no builds list"]
    # The table cuts both columns to 15 characters; the document does not.
    from_json = [(b["build"][:15], b["version"][:15]) for b in builds]
    if from_json != table_builds(table_out):
        problems.append(f"builds {from_json}, table {table_builds(table_out)}")
    return problems


ROW = re.compile(r"^    ([0-9A-F]{8})  ([0-9A-F]{2})       ([0-9A-F]{2})      (.{12}) +"
                 r"(\d+)\.(\d+)\.(\d+) \( *(\d+)\)  +(?:\[([\d.]+)\] *  )?(.*)$")


def table_devices(path):
    rows = []
    for line in open(path, encoding="utf-8").read().split("\n"):
        m = ROW.match(line)
        if m:
            serial, module, router, model, ma, mi, pa, build, ip, name = m.groups()
            rows.append({"serial": serial, "module": int(module, 16),
                         "router": int(router, 16), "model_name": model.rstrip(),
                         "version": f"{ma}.{mi}.{pa}", "build": int(build),
                         "address": ip, "name": name})
    return rows


def check_devices(table_out, json_out):
    doc = load(json_out)
    devices = doc.get("devices")
    if not isinstance(devices, list):
        return ["no devices list"]
    table = table_devices(table_out)
    keys = ["serial", "module", "router", "model_name", "version", "build", "address", "name"]
    from_json = [{k: d[k] for k in keys} for d in devices if d.get("error") == 0]
    problems = []
    if from_json != table:
        problems.append(f"devices {from_json}\n table {table}")
    for d in devices:
        if not isinstance(d.get("model"), int):
            problems.append(f"model number missing in {d}")
    return problems


def main():
    kind, table_out, json_out = sys.argv[1:4]
    try:
        if kind == "builds":
            problems = check_builds(table_out, json_out, sys.argv[4])
        else:
            problems = check_devices(table_out, json_out)
    except (ValueError, KeyError) as e:
        problems = [f"{type(e).__name__}: {e}\n{open(json_out).read()}"]
    for p in problems:
        print(p, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
