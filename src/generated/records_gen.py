#!/usr/bin/env python3
"""Generates the C++ of every declared record from the *.records schema files.

usage: records_gen.py --out DIR [--layout server|client] SCHEMA...

Writes DIR/records.h, DIR/records.cpp, DIR/records_wire.h, DIR/records_codec.cpp, per command table the executor
table DIR/<prefix>_dispatch.h, per call table the sending forms DIR/<prefix>_send.h and per
packet table its rows DIR/<prefix>_dispatch.h, rewriting a file only when its text changes so that
unchanged outputs do not trigger rebuilds.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of build output
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from records_emit import (dispatch_file_name, emit_codec, emit_dispatch, emit_header, emit_packets,  # noqa: E402
                          emit_send, emit_source, emit_wire, packets_file_name, send_file_name)
from records_model import SchemaError, load  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--layout", default="server", help="the program whose record layouts to emit")
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args(argv)
    try:
        model = load(sorted(args.schemas), args.layout)
        outputs = {"records.h": emit_header(model), "records.cpp": emit_source(model),
                   "records_wire.h": emit_wire(model), "records_codec.cpp": emit_codec(model)}
        for table in model.command_tables:
            outputs[dispatch_file_name(table)] = emit_dispatch(table)
        for table in model.call_tables:
            outputs[send_file_name(table)] = emit_send(table)
        for table in model.packet_tables:
            outputs[packets_file_name(table)] = emit_packets(table)
    except SchemaError as e:
        print(f"records_gen: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name, text in outputs.items():
        write_if_changed(os.path.join(args.out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
