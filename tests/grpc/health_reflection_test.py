#!/usr/bin/python3
"""The service's standard health and reflection services, seen by Debian's python3-grpcio.

  health_reflection_test.py STAGE_WALL_BINARY

Runs the binary on its real ports in a scratch folder and checks:
- grpc.health.v1.Health/Check for "" and gulls.stage_wall.stageWall: NOT_SERVING without a
  schedule file, SERVING once one reads, NOT_SERVING again when it no longer decodes; an unknown
  service is NOT_FOUND;
- reflection, grpc.reflection.v1 and v1alpha alike (byte for byte): the list of services,
  main.proto's descriptor by a symbol and by its file name, NOT_FOUND for unknown ones; with the
  v1 descriptors alone, GetDays is called and its reply decoded.

The reflection messages are few and small, so they are written and read here by hand (the wire
format of protobuf); the descriptors they carry are read with python3-protobuf.
"""

import os
import subprocess
import sys
import tempfile
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

SERVICE = "gulls.stage_wall.stageWall"
SERVING, NOT_SERVING = 1, 2


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    """A length-delimited field."""
    if isinstance(payload, str):
        payload = payload.encode()
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def fields(data):
    """(number, value) of each field: ints for varints, bytes for length-delimited ones."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, i = read_varint(data, i)
        elif kind == 2:
            n, i = read_varint(data, i)
            value, i = data[i:i + n], i + n
        else:
            raise ValueError("unexpected wire type %d" % kind)
        yield number, value


def read_varint(data, i):
    n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def descriptors(reply):
    """The file descriptors of a reflection reply's file_descriptor_response."""
    body = dict(fields(reply)).get(4, b"")
    out = []
    for n, raw in fields(body):
        if n == 1:
            proto = descriptor_pb2.FileDescriptorProto()
            proto.ParseFromString(raw)
            out.append(proto)
    return out


def identity(x):
    return x


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.count += 1


def main():
    binary = sys.argv[1]
    f = Failures()
    work = tempfile.mkdtemp(prefix="health_reflection_")
    schedule = os.path.join(work, "schedule.json")
    err_path = os.path.join(work, "stderr")
    env = dict(os.environ, SCHEDULE_FILENAME=schedule)
    env.pop("STAGE_WALL_WEB_ADDR", None)
    env.pop("STAGE_WALL_ADMIN_ADDR", None)
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([binary], cwd=work, env=env, stderr=err)
    try:
        deadline = time.monotonic() + 20
        while b"Serving gRPC on 0.0.0.0:8080\n" not in open(err_path, "rb").read():
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("the service did not start:\n" + open(err_path).read())
            time.sleep(0.05)

        channel = grpc.insecure_channel("127.0.0.1:8080")
        grpc.channel_ready_future(channel).result(timeout=20)
        check = channel.unary_unary("/grpc.health.v1.Health/Check", identity, identity)

        def status(service):
            reply = check(field(1, service) if service else b"", timeout=10)
            return dict(fields(reply)).get(1, 0)

        def wait_status(want):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if all(status(s) == want for s in ("", SERVICE)):
                    return True
                time.sleep(0.1)
            return False

        f.check(status("") == NOT_SERVING and status(SERVICE) == NOT_SERVING,
                "no schedule file: NOT_SERVING for the server and for stageWall")
        try:
            status("no.such.Service")
            f.check(False, "an unknown service is NOT_FOUND")
        except grpc.RpcError as e:
            f.check(e.code() == grpc.StatusCode.NOT_FOUND, "an unknown service is NOT_FOUND")

        with open(schedule + ".new", "w") as out:
            out.write('[{"date":"2025-03-08T00:00:00Z","performances":[{"name":"Концерт",'
                      '"numbers":[{"name":"Калинка"}]}]}]')
        os.rename(schedule + ".new", schedule)
        f.check(wait_status(SERVING), "a schedule file that reads: SERVING")

        # Reflection: what a generic tool does without the schema, over both versions of the
        # service; newer tools ask v1 first, older ones v1alpha, and both get the same answers.
        requests = [field(7, "*"), field(4, SERVICE), field(3, "main.proto"),
                    field(4, "no.such.Symbol"), field(3, "no/such.proto"),
                    # google.api.http, the extension main.proto's routes use, and its base type
                    field(5, field(1, "google.protobuf.MethodOptions") + varint(2 << 3) +
                          varint(72295728)),
                    field(6, "google.protobuf.MethodOptions"), field(6, "no.such.Type"),
                    field(1, "localhost")]

        def stream(version):
            return channel.stream_stream(
                "/grpc.reflection.%s.ServerReflection/ServerReflectionInfo" % version,
                identity, identity)

        answers = {}
        for version in ("v1", "v1alpha"):
            answers[version] = replies = list(stream(version)(iter(requests), timeout=10))
            f.check(len(replies) == len(requests), version + ": one reflection reply per request")
            if len(replies) != len(requests):
                sys.exit(1)

            listed = dict(fields(replies[0]))
            names = [dict(fields(s))[1].decode() for n, s in fields(listed.get(6, b"")) if n == 1]
            for want in (SERVICE, "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                         "grpc.reflection.v1alpha.ServerReflection"):
                f.check(want in names,
                        version + ": the service list names " + want + " " + repr(names))

            by_symbol = descriptors(replies[1])
            main_proto = [d for d in by_symbol if d.package == "gulls.stage_wall"]
            f.check(len(main_proto) == 1 and main_proto[0].name == "main.proto",
                    version + ": the symbol's file is main.proto: " +
                    repr([d.name for d in by_symbol]))
            if not main_proto:
                sys.exit(1)
            main_proto = main_proto[0]
            services = {s.name: [m.name for m in s.method] for s in main_proto.service}
            f.check(services == {"stageWall": ["Ping", "GetDays"]},
                    version + ": main.proto declares stageWall with Ping and GetDays: " +
                    repr(services))
            f.check("google/api/annotations.proto" in main_proto.dependency,
                    version + ": main.proto imports google/api/annotations.proto")
            by_name = [d for d in descriptors(replies[2]) if d.name == "main.proto"]
            f.check(by_name and all(d == main_proto for d in by_name),
                    version + ": main.proto by its file name is the same descriptor")
            by_extension = descriptors(replies[5])
            f.check([d.name for d in by_extension][:1] == ["google/api/annotations.proto"],
                    version + ": google.api.http is in google/api/annotations.proto: " +
                    repr([d.name for d in by_extension]))
            numbers = dict(fields(dict(fields(replies[6])).get(5, b"")))
            f.check(numbers.get(1) == b"google.protobuf.MethodOptions" and
                    read_varint(numbers.get(2, b"\0"), 0)[0] == 72295728,
                    version + ": the extension numbers of MethodOptions: " + repr(numbers))
            for i, code, want in ((3, 5, b"Symbol not found."), (4, 5, b"File not found."),
                                  (7, 5, b"Type not found."), (8, 12, None)):
                error = dict(fields(dict(fields(replies[i])).get(7, b"")))
                f.check(error.get(1) == code and error.get(2) == want,
                        "%s: error %d %r for %r: %r" % (version, code, want, requests[i], error))
        # Each request alone, on a stream of its own: libgrpc++_reflection's v1alpha adds the
        # files of an earlier answer on the same stream to a later one, which v1 does not copy.
        for request in requests:
            alone = {v: list(stream(v)(iter([request]), timeout=10)) for v in ("v1", "v1alpha")}
            f.check(alone["v1"] == alone["v1alpha"],
                    "v1 and v1alpha answer %r byte for byte alike" % request)

        # v1 describes itself, as tools expect that list the services and then describe each.
        own = descriptors(list(stream("v1")(iter([field(4, "grpc.reflection.v1.ServerReflection")]),
                                            timeout=10))[0])
        f.check([d.name for d in own] == ["grpc/reflection/v1/reflection.proto"] and
                [s.name for s in own[0].service] == ["ServerReflection"],
                "v1 describes grpc.reflection.v1.ServerReflection: " + repr([d.name for d in own]))

        by_symbol = descriptors(answers["v1"][1])
        # Every file the symbol needs came with it: build the messages and call GetDays.
        pool = descriptor_pool.DescriptorPool()
        pending = list(by_symbol)
        while pending:
            ready = [d for d in pending
                     if all(pool_has(pool, dep) for dep in d.dependency)]
            if not ready:
                f.check(False, "the reflected files close over their imports: " +
                        repr([d.name for d in pending]))
                sys.exit(1)
            for d in ready:
                pool.Add(d)
                pending.remove(d)
        reply_class = message_factory.MessageFactory(pool).GetPrototype(
            pool.FindMessageTypeByName("gulls.stage_wall.GetDaysRsp"))
        get_days = channel.unary_unary("/" + SERVICE + "/GetDays", identity,
                                       reply_class.FromString)
        days = get_days(b"", timeout=10)
        f.check(len(days.days) == 1 and days.days[0].performances[0].name == "Концерт"
                and days.days[0].date == "2025-03-08 00:00:00 +0000 UTC",
                "GetDays through the reflected schema: " + repr(str(days)))

        with open(schedule + ".new", "w") as out:
            out.write("[{")
        os.rename(schedule + ".new", schedule)
        f.check(wait_status(NOT_SERVING), "a schedule file that does not decode: NOT_SERVING")
        channel.close()
    finally:
        proc.kill()
        proc.wait()
    log = open(err_path, encoding="utf-8").read()
    # This build's sheet is on a local port where nothing answers: its import cycles fail.
    f.check(log.count("\n") == 2 + log.count("load story from: ")
            + log.count(" Error parse schedule: "),
            "no log lines beyond the specified ones:\n" + log)
    sys.exit(1 if f.count else 0)


def pool_has(pool, name):
    try:
        pool.FindFileByName(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    main()
