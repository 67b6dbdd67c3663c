#!/usr/bin/python3
"""Second encoder of the control messages, for the C++ wire tests.

Usage: control_proto_wire.py MODULE_DIR MODE [ARGS]

MODULE_DIR holds ctrlchanv2/control_proto_pb2.py, compiled by protoc at test
time from the same schema file. Modes:

  random SEED COUNT   For every request kind and every reply kind, COUNT
                      envelopes whose every field holds a random value.
                      Prints one line per envelope:
                      "request|reply <kind number> <hex encoding>".
  expect              Reads "name <hex>" lines (encodings made by the C++
                      conversions) on standard input, builds the message
                      each name stands for with this library's own setters,
                      and prints "ok name" or "bad name: <why>" per line.
"""

import random
import struct
import sys

from google.protobuf.descriptor import FieldDescriptor


def load(module_dir):
    sys.path.insert(0, module_dir)
    from ctrlchanv2 import control_proto_pb2  # noqa: E402
    return control_proto_pb2


# ---------------------------------------------------------------- random mode

def random_float(rng):
    choice = rng.random()
    if choice < 0.1:
        return -0.0
    if choice < 0.2:
        return 0.0
    value = rng.uniform(-1e6, 1e6)
    # Keep only what a 32-bit float holds, so both sides see the same bits.
    return struct.unpack("<f", struct.pack("<f", value))[0]


def random_text(rng):
    alphabet = "abcXYZ019 ./\\é€😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))


def random_scalar(rng, field):
    t = field.type
    if t == FieldDescriptor.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FieldDescriptor.TYPE_UINT32:
        return rng.choice([0, 1, 255, 256, 65535, 65536, 2**32 - 1, rng.randrange(2**32)])
    if t == FieldDescriptor.TYPE_UINT64:
        return rng.choice([0, 1, 2**32, 2**64 - 1, rng.randrange(2**64)])
    if t == FieldDescriptor.TYPE_INT32:
        return rng.choice([0, -1, -1920, 2**31 - 1, -(2**31), rng.randrange(-(2**31), 2**31)])
    if t == FieldDescriptor.TYPE_FLOAT:
        return random_float(rng)
    if t == FieldDescriptor.TYPE_STRING:
        return random_text(rng)
    if t == FieldDescriptor.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if t == FieldDescriptor.TYPE_ENUM:
        top = max(v.number for v in field.enum_type.values)
        # Open enumerations: values the schema does not list must survive too.
        return rng.choice([rng.randint(0, top), top + 1, -1, rng.randint(0, top)])
    raise ValueError("unexpected field type %d in %s" % (t, field.full_name))


def fill_random(rng, message, depth=0):
    descriptor = message.DESCRIPTOR
    chosen = {}
    for oneof in descriptor.oneofs:
        if oneof.fields and rng.random() < 0.9:
            chosen[oneof.name] = rng.choice(oneof.fields).name
    for field in descriptor.fields:
        oneof = field.containing_oneof
        if oneof is not None and chosen.get(oneof.name) != field.name:
            continue
        if field.has_presence and oneof is None and field.type != FieldDescriptor.TYPE_MESSAGE \
                and rng.random() < 0.3:
            continue  # explicit presence: leave some of them unset
        if field.label == FieldDescriptor.LABEL_REPEATED:
            container = getattr(message, field.name)
            for _ in range(rng.randint(0, 3)):
                if field.type == FieldDescriptor.TYPE_MESSAGE:
                    if depth < 6:
                        fill_random(rng, container.add(), depth + 1)
                else:
                    container.append(random_scalar(rng, field))
        elif field.type == FieldDescriptor.TYPE_MESSAGE:
            if depth < 6 and (oneof is not None or rng.random() < 0.8):
                sub = getattr(message, field.name)
                sub.SetInParent()
                fill_random(rng, sub, depth + 1)
        else:
            setattr(message, field.name, random_scalar(rng, field))


def random_mode(pb, seed, count):
    rng = random.Random(seed)
    for payload, cls in (("request", pb.Request), ("reply", pb.Reply)):
        oneof = cls.DESCRIPTOR.oneofs[0]
        for field in oneof.fields:
            for _ in range(count):
                envelope = pb.Message()
                fill_random(rng, envelope.source)
                fill_random(rng, envelope.destination)
                envelope.id = rng.choice([0, 1, 300, 2**64 - 1, rng.randrange(2**64)])
                body = getattr(envelope, payload)
                if field.type == FieldDescriptor.TYPE_MESSAGE:
                    sub = getattr(body, field.name)
                    sub.SetInParent()
                    fill_random(rng, sub, 1)
                else:
                    setattr(body, field.name, random_scalar(rng, field))
                print(payload, field.number, envelope.SerializeToString().hex())


# ---------------------------------------------------------------- expect mode

def expected_messages(pb):
    """The messages the C++ conversions must produce, built field by field."""
    out = {}

    m = pb.Message(id=1)
    m.request.ping.SetInParent()
    m.source.type = pb.Message.ZelnoComponent.RENDERER
    m.source.version = "1.2.3"
    m.source.name = "n"
    m.destination.type = pb.Message.ZelnoComponent.CAPTURE
    m.destination.name = "Quendor"
    out["ping_envelope"] = m

    r = pb.Request()
    r.state.version.SetInParent()
    out["version_query"] = r

    r = pb.Request()
    r.state.statistics.SetInParent()
    out["statistics_query"] = r

    r = pb.Request()
    r.restart.SetInParent()
    out["restart"] = r

    r = pb.Request()
    r.flush.type = pb.Request.Flush.KEYBOARD
    out["keyboard_flush"] = r

    r = pb.Request()
    a = r.authentication
    a.displayClient = True
    a.permissions = 510
    a.token = b"\x00\xfftoken"
    a.sessionUniqueId = "session-é"
    a.connectionUniqueId = "connection"
    a.capabilities.streaming.tlsSupported = True
    a.capabilities.streaming.spareCapability = True
    a.client_id = "client-42"
    out["authentication"] = r

    r = pb.Request()
    r.hid.numLock.enabled = True
    r.hid.capsLock.SetInParent()
    out["hid"] = r

    r = pb.Request()
    s = r.unregisterSession.streams.add()
    s.streamType = pb.VIDEO
    s.sessionId = 9
    s.index = 0
    out["unregister_video"] = r

    r = pb.Request()
    s = r.unregisterSession.streams.add()
    s.streamType = pb.FILETRANSFER
    s.sessionId = 77
    out["unregister_filetransfer"] = r

    r = pb.Request()
    d = r.displayConfig
    d.screenIndex = 3
    d.edid.data = bytes(range(128))
    d.resolution.width = 2560
    d.resolution.height = 1440
    d.resolution.frequency = 59.94
    d.position.posX = -1920
    d.position.posY = 0
    d.position.scaling = 1.5
    d.position.rotation = pb.Position.ROT_90
    d.physicalSize.width = 5120
    d.physicalSize.height = 2880
    out["display_config"] = r

    r = pb.Request()
    e = r.encryption
    e.keyLength = 32
    e.nonceLength = 12
    e.tagLength = 16
    e.key = bytes(range(32))
    e.streams.extend([pb.VIDEO, pb.INPUT, pb.MICRO, pb.AUDIO])
    out["encryption_without_capabilities"] = r

    r = pb.Request()
    r.updateSession.video.sessionId = 3
    r.updateSession.video.maxBitrate = 8000000
    out["bitrate_update"] = r

    r = pb.Request()
    r.updateSession.video.sessionId = 3
    r.updateSession.video.frameRate = 60.0
    out["framerate_update"] = r

    r = pb.Request()
    r.initVR.headset = pb.Request.InitVR.OCULUS_QUEST_2
    out["init_vr_4"] = r

    r = pb.Request()
    v = r.registerSession.video
    v.sessionInfo.index = 1
    p = v.sessionInfo.streamingProtocol
    p.protocolType = pb.RegisterSession.StreamingProtocol.SKUFP
    p.protocolVersion = 2
    p.networkType = pb.RegisterSession.StreamingProtocol.UDP
    p.encrypted = True
    v.resolution.width = 1920
    v.resolution.height = 1080
    v.resolution.frequency = 60.0
    v.codec = pb.RegisterSession.Video.H265
    v.cursorMerged = False
    v.highColorFidelity = True
    v.hdr = True
    v.maxBitrate = 50000000
    v.vr = True
    c = r.registerSession.cursor
    c.sessionInfo.index = 1
    c.sessionInfo.streamingProtocol.protocolType = pb.RegisterSession.StreamingProtocol.FlatBuffers
    c.sessionInfo.streamingProtocol.protocolVersion = 4
    c.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.QUIC
    i = r.registerSession.input
    i.sessionInfo.index = 1
    i.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.TCP
    i.mouseParams.param1 = 1
    i.mouseParams.param2 = 2
    i.mouseParams.param3 = 3
    i.mouseParams.param4 = 255
    au = r.registerSession.audio
    au.sessionInfo.index = 1
    au.sessionInfo.streamingProtocol.SetInParent()
    au.sampleRate = 48000
    au.bitsPerSample = 16
    au.codec = pb.RegisterSession.Audio.FLAC
    mi = r.registerSession.micro
    mi.sessionInfo.index = 1
    mi.sessionInfo.streamingProtocol.SetInParent()
    mi.sampleRate = 48000
    mi.bitsPerSample = 16
    mi.codec = pb.RegisterSession.Micro.OPUS
    g = r.registerSession.controller
    g.sessionInfo.index = 1
    g.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.QUIC
    g.sessionInfo.streamingProtocol.protocolType = pb.RegisterSession.StreamingProtocol.FlatBuffers
    cl = r.registerSession.clipboard
    cl.sessionInfo.index = 1
    cl.sessionInfo.streamingProtocol.SetInParent()
    f = r.registerSession.fileTransfer
    f.sessionInfo.index = 1
    f.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.TCP
    f.sessionInfo.streamingProtocol.protocolType = pb.RegisterSession.StreamingProtocol.SFTP
    out["register_all_kinds"] = r

    return out


def expect_mode(pb):
    expected = expected_messages(pb)
    failures = 0
    seen = set()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        name, _, hex_bytes = line.partition(" ")
        data = bytes.fromhex(hex_bytes)
        want = expected.get(name)
        if want is None:
            print("bad %s: no such message" % name)
            failures += 1
            continue
        seen.add(name)
        got = type(want)()
        try:
            got.ParseFromString(data)
        except Exception as error:  # noqa: BLE001 - report any parse failure
            print("bad %s: does not parse: %s" % (name, error))
            failures += 1
            continue
        if got != want:
            print("bad %s: decodes to\n%s\nexpected\n%s" % (name, got, want))
            failures += 1
        elif want.SerializeToString() != data:
            print("bad %s: bytes differ: got %s, expected %s"
                  % (name, data.hex(), want.SerializeToString().hex()))
            failures += 1
        else:
            print("ok %s" % name)
    for name in sorted(set(expected) - seen):
        print("bad %s: not received" % name)
        failures += 1
    return 1 if failures else 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    pb = load(argv[1])
    if argv[2] == "random" and len(argv) == 5:
        random_mode(pb, int(argv[3]), int(argv[4]))
        return 0
    if argv[2] == "expect":
        return expect_mode(pb)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
