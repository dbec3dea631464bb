#!/usr/bin/python3
"""Calls a method of stage_wall's gRPC API and prints the reply as JSON.

  scripts/grpc_call.py [--target HOST:PORT] [--proto FILE] Ping|GetDays

The client stubs are generated afresh on every run from the schema (proto/main.proto, or
/usr/share/stage_wall/main.proto where the package is installed) with protoc and
grpc_python_plugin, so nothing is generated into the repository. Debian 12 packages: python3-grpcio,
python3-protobuf, protobuf-compiler, protobuf-compiler-grpc, golang-github-gogo-googleapis-dev.

A failed call prints its status code and message on stderr and exits with status 1.
"""

import argparse
import importlib
import os
import subprocess
import sys
import tempfile

GOOGLEAPIS = "/usr/share/gocode/src/github.com/gogo/googleapis"
HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = [os.path.join(HERE, "..", "proto", "main.proto"), "/usr/share/stage_wall/main.proto"]


def generate(proto, out):
    """Writes main_pb2, main_pb2_grpc and the google.api modules that main.proto imports."""
    cmd = [
        "protoc", "-I", os.path.dirname(proto), "-I", GOOGLEAPIS, "--python_out=" + out,
        "--grpc_python_out=" + out, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
        os.path.basename(proto), "google/api/annotations.proto", "google/api/http.proto"
    ]
    subprocess.run(cmd, check=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("method", choices=["Ping", "GetDays"])
    p.add_argument("--target", default="localhost:8080")
    p.add_argument("--proto", help="the schema file (default: proto/main.proto of this checkout)")
    p.add_argument("--timeout", type=float, default=10.0, help="deadline of the call, in seconds")
    args = p.parse_args()
    proto = args.proto or next((s for s in SCHEMAS if os.path.isfile(s)), None)
    if proto is None:
        sys.exit("grpc_call: main.proto not found; pass --proto")

    import grpc
    from google.protobuf import json_format

    with tempfile.TemporaryDirectory(prefix="stage_wall_stubs") as out:
        generate(os.path.abspath(proto), out)
        sys.path.insert(0, out)
        pb = importlib.import_module("main_pb2")
        stubs = importlib.import_module("main_pb2_grpc")
    request = {"Ping": pb.PingReq, "GetDays": pb.GetDaysReq}[args.method]()
    with grpc.insecure_channel(args.target) as channel:
        try:
            reply = getattr(stubs.stageWallStub(channel), args.method)(request, timeout=args.timeout)
        except grpc.RpcError as e:
            print("grpc_call: %s: %s" % (e.code().name, e.details()), file=sys.stderr)
            sys.exit(1)
    print(json_format.MessageToJson(reply, ensure_ascii=False, indent=2,
                                     including_default_value_fields=True))


if __name__ == "__main__":
    main()
