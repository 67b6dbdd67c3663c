#!/usr/bin/python3
"""Independent end of the channel-message wire tests.

Uses Debian's python3-flatbuffers with Python code that flatc generated from
the same schemas (its folder comes first on the command line). Two commands:

  encode OUTDIR SEED  builds streamer messages with values drawn from SEED and
                      writes NAME.bin plus NAME.json (the values, for the
                      C++ side to compare field by field);
  decode FILE...      decodes client messages written by the C++ encoders and
                      prints {file name: fields} as JSON on stdout.
"""
import json
import os
import random
import struct
import sys

sys.path.insert(0, sys.argv[1])

import flatbuffers  # noqa: E402
from Kestro.Protocols.ChannelType import Message as ChannelMessage  # noqa: E402
from Kestro.Protocols.Clipboard import (ClientMessage as ClipboardClient,  # noqa: E402
                                        Control as ClipboardControl, ServerControl, ServerMessage as ClipboardServer,
                                        ServerMessage1 as ClipboardServerMessage1, Update)
from Kestro.Protocols.Commons import Message  # noqa: E402
from Kestro.Protocols.Controller import (Axis, Button, ByteTriple, BytePair as ControllerBytePair,  # noqa: E402
                                         ClientMessage as ControllerClient, Connect as ControllerConnect,
                                         Control as ControllerControl, Disconnect, DPad, EffectByte, EffectTriple,
                                         Event as ControllerEvent, Feedback, Fov, GamepadDevice, GamepadEvent,
                                         GamepadFeedback, Haptic, Ipd, Reply, ServerMessage as ControllerServer,
                                         Tracking, Trigger, VrDevice, VrEvent, VrEvent1, VrEvent2)
from Kestro.Protocols.Cursor import (ClientMessage as CursorClient, Control as CursorControl,  # noqa: E402
                                     ServerMessage as CursorServer, Shape, ShapeInfo)
from Kestro.Protocols.Inputs import (ClientMessage as InputsClient, Control as InputsControl,  # noqa: E402
                                     Event as InputsEvent, Keyboard, Mouse, MouseButton, MouseWheel, Pen, PenBatch,
                                     Position, Scancode, ServerMessage as InputsServer, Touch, TouchBatch, Unicode,
                                     VirtualKey)
from Kestro.Protocols.Micro import (ClientMessage as MicroClient, Codec, Data,  # noqa: E402
                                    ServerFlag, ServerMessage as MicroServer, ServerValue)


# ---------------------------------------------------------------- encoding

def finish(builder, body_type, body, sequence):
    Message.Start(builder)
    Message.AddVersion(builder, 1)
    Message.AddSequence(builder, sequence)
    Message.AddTimestamp(builder, sequence * 1000 + 7)
    Message.AddBodyType(builder, body_type)
    Message.AddBody(builder, body)
    builder.FinishSizePrefixed(Message.End(builder))
    return bytes(builder.Output())


def byte_vector(builder, data):
    return builder.CreateByteVector(bytes(data))


def exact_float(rng):
    # Values a 32-bit float holds exactly, so both sides compare them as equal.
    return rng.randint(-4000, 4000) / 8.0


def make_messages(rng):
    messages = {}
    seq = [100]

    def put(name, body_type, build, expect):
        seq[0] += 1
        builder = flatbuffers.Builder(64)
        body = build(builder)
        expect = dict(expect, version=1, sequence=seq[0], timestamp=seq[0] * 1000 + 7)
        messages[name] = (finish(builder, body_type, body, seq[0]), expect)

    # Channel type, including a type byte beyond the enumeration.
    for name, type_byte in (("channel_type", rng.randint(0, 4)), ("channel_type_unknown", 9)):
        output_id = rng.randint(-2**31, 2**31 - 1)

        def build_channel(b, t=type_byte, o=output_id):
            ChannelMessage.Start(b)
            ChannelMessage.AddType(b, t)
            ChannelMessage.AddOutputId(b, o)
            return ChannelMessage.End(b)
        put(name, 11, build_channel, {"kind": "channel", "type": min(type_byte, 5), "outputId": output_id})

    number, flags = rng.randint(-2**31, 2**31 - 1), rng.randint(0, 255)
    x, y = rng.randint(-32768, 32767), rng.randint(-32768, 32767)

    def build_position(b):
        Position.Start(b)
        Position.AddNumber(b, number)
        Position.AddFlags(b, flags)
        Position.AddX(b, x)
        Position.AddY(b, y)
        position = Position.End(b)
        InputsServer.Start(b)
        InputsServer.AddMessageType(b, 1)
        InputsServer.AddMessage(b, position)
        return InputsServer.End(b)
    put("position", 4, build_position, {"kind": "position", "number": number, "flags": flags, "x": x, "y": y})

    pixels = [rng.randint(0, 255) for _ in range(rng.randint(1, 300))]
    info = [rng.randint(-2**31, 2**31 - 1) for _ in range(6)]
    kind, value = rng.randint(0, 255), rng.randint(-32768, 32767)

    def build_cursor(b):
        data = byte_vector(b, pixels)
        Shape.Start(b)
        Shape.AddKind(b, kind)
        Shape.AddVisible(b, True)
        Shape.AddFlag(b, False)
        Shape.AddValue(b, value)
        Shape.AddInfo(b, ShapeInfo.CreateShapeInfo(b, *info))
        Shape.AddSize(b, len(pixels) + 5)  # stated size is not what receivers use
        Shape.AddData(b, data)
        shape = Shape.End(b)
        CursorServer.Start(b)
        CursorServer.AddCursor(b, shape)
        return CursorServer.End(b)
    put("cursor", 2, build_cursor, {"kind": "cursor", "cursorKind": kind, "visible": True, "flag": False,
                                    "value": value, "info": info, "data": pixels})

    text = [rng.randint(0, 255) for _ in range(rng.randint(0, 200))]

    def build_clipboard(b):
        data = byte_vector(b, text)
        Update.Start(b)
        Update.AddSize(b, len(text))
        Update.AddData(b, data)
        update = Update.End(b)
        ServerControl.Start(b)
        ServerControl.AddMessageType(b, 2)
        ServerControl.AddMessage(b, update)
        control = ServerControl.End(b)
        ClipboardServer.Start(b)
        ClipboardServer.AddMessageType(b, 1)
        ClipboardServer.AddMessage(b, control)
        return ClipboardServer.End(b)
    put("clipboard", 8, build_clipboard, {"kind": "clipboard", "data": text})

    def build_clipboard1(b):
        ClipboardServerMessage1.Start(b)
        inner = ClipboardServerMessage1.End(b)
        ServerControl.Start(b)
        ServerControl.AddMessageType(b, 1)
        ServerControl.AddMessage(b, inner)
        control = ServerControl.End(b)
        ClipboardServer.Start(b)
        ClipboardServer.AddMessageType(b, 1)
        ClipboardServer.AddMessage(b, control)
        return ClipboardServer.End(b)
    put("clipboard_message1", 8, build_clipboard1, {"kind": "clipboard1"})

    micro_value = rng.randint(0, 255)

    def build_micro_value(b):
        ServerValue.Start(b)
        ServerValue.AddValue(b, micro_value)
        inner = ServerValue.End(b)
        MicroServer.Start(b)
        MicroServer.AddMessageType(b, 1)
        MicroServer.AddMessage(b, inner)
        return MicroServer.End(b)
    put("micro_value", 10, build_micro_value,
        {"kind": "micro_value", "value": micro_value if 1 <= micro_value <= 3 else 0})

    def build_micro_flag(b):
        ServerFlag.Start(b)
        ServerFlag.AddFlag(b, 5)
        inner = ServerFlag.End(b)
        MicroServer.Start(b)
        MicroServer.AddMessageType(b, 2)
        MicroServer.AddMessage(b, inner)
        return MicroServer.End(b)
    put("micro_flag", 10, build_micro_flag, {"kind": "micro_flag", "flag": True})

    request, status = rng.randint(0, 12), rng.randint(0, 3)
    device_id, index = rng.randint(0, 255), rng.randint(0, 255)

    def build_reply(b):
        Reply.Start(b)
        Reply.AddRequest(b, request)
        Reply.AddStatus(b, status)
        Reply.AddDeviceId(b, device_id)
        Reply.AddIndex(b, index)
        reply = Reply.End(b)
        ControllerServer.Start(b)
        ControllerServer.AddMessageType(b, 2)
        ControllerServer.AddMessage(b, reply)
        return ControllerServer.End(b)
    put("reply", 6, build_reply, {"kind": "reply", "request": request if 1 <= request <= 10 else 0,
                                  "status": status if status in (1, 2) else 0, "deviceId": device_id,
                                  "index": index})

    motors = [rng.randint(0, 255), rng.randint(0, 255)]
    effect = [rng.randint(0, 255) for _ in range(3)]
    for name, effect_type in (("vibration_value", 1), ("vibration_effect", 2)):
        def build_vibration(b, effect_type=effect_type):
            if effect_type == 1:
                EffectByte.Start(b)
                EffectByte.AddValue(b, effect[0])
                inner = EffectByte.End(b)
            else:
                EffectTriple.Start(b)
                EffectTriple.AddValues(b, ByteTriple.CreateByteTriple(b, *effect))
                inner = EffectTriple.End(b)
            GamepadFeedback.Start(b)
            GamepadFeedback.AddMotors(b, ControllerBytePair.CreateBytePair(b, *motors))
            GamepadFeedback.AddEffectType(b, effect_type)
            GamepadFeedback.AddEffect(b, inner)
            gamepad = GamepadFeedback.End(b)
            Feedback.Start(b)
            Feedback.AddDeviceId(b, device_id)
            Feedback.AddFeedbackType(b, 1)
            Feedback.AddFeedback(b, gamepad)
            feedback = Feedback.End(b)
            ControllerServer.Start(b)
            ControllerServer.AddMessageType(b, 3)
            ControllerServer.AddMessage(b, feedback)
            return ControllerServer.End(b)
        expect = {"kind": name, "deviceId": device_id, "motors": motors}
        expect.update({"value": effect[0]} if effect_type == 1 else {"values": effect})
        put(name, 6, build_vibration, expect)

    haptic = [rng.randint(-2**63, 2**63 - 1), exact_float(rng), exact_float(rng), exact_float(rng)]

    def build_haptic(b):
        Haptic.Start(b)
        Haptic.AddValue0(b, haptic[0])
        Haptic.AddValue1(b, haptic[1])
        Haptic.AddValue2(b, haptic[2])
        Haptic.AddValue3(b, haptic[3])
        inner = Haptic.End(b)
        Feedback.Start(b)
        Feedback.AddDeviceId(b, device_id)
        Feedback.AddFeedbackType(b, 2)
        Feedback.AddFeedback(b, inner)
        feedback = Feedback.End(b)
        ControllerServer.Start(b)
        ControllerServer.AddMessageType(b, 3)
        ControllerServer.AddMessage(b, feedback)
        return ControllerServer.End(b)
    put("haptic", 6, build_haptic, {"kind": "haptic", "deviceId": device_id, "values": haptic})
    return messages


def encode(outdir, seed):
    for name, (data, expect) in make_messages(random.Random(seed)).items():
        with open(os.path.join(outdir, name + ".bin"), "wb") as out:
            out.write(data)
        with open(os.path.join(outdir, name + ".json"), "w") as out:
            json.dump(expect, out)


# ---------------------------------------------------------------- decoding

def member(cls, table):
    if table is None:
        return None
    obj = cls()
    obj.Init(table.Bytes, table.Pos)
    return obj


def point(p):
    return [p.X(), p.Y()]


def pointer_info(p):
    return {"streamIndex": p.StreamIndex(), "id": p.Id(), "state": p.State(), "flag": p.Flag(),
            "points": [point(p.Point0()), point(p.Point1()), point(p.Point2()), point(p.Point3())]}


def decode_inputs(client):
    out = {"message_type": client.MessageType()}
    if client.MessageType() == 1:
        control = member(InputsControl.Control, client.Message())
        out["control"] = control.MessageType()
        return out
    event = member(InputsEvent.Event, client.Message())
    out.update({"sequence": event.Sequence(), "event_type": event.EventType()})
    if event.EventType() == 1:
        mouse = member(Mouse.Mouse, event.Event())
        out.update({"streamIndex": mouse.StreamIndex(), "x": mouse.X(), "y": mouse.Y(),
                    "absolute": mouse.Absolute(), "action_type": mouse.ActionType()})
        if mouse.ActionType() == 2:
            button = member(MouseButton.MouseButton, mouse.Action())
            out.update({"button": button.Button(), "pressed": button.Pressed()})
        elif mouse.ActionType() == 3:
            wheel = member(MouseWheel.MouseWheel, mouse.Action())
            out.update({"axis": wheel.Axis(), "delta": wheel.Delta()})
    elif event.EventType() == 2:
        keyboard = member(Keyboard.Keyboard, event.Event())
        out.update({"pressed": keyboard.Pressed(), "key_type": keyboard.KeyType()})
        if keyboard.KeyType() == 1:
            key = member(Scancode.Scancode, keyboard.Key())
            out.update({"code": key.Code(), "flags": key.Flags()})
        elif keyboard.KeyType() == 2:
            out["code"] = member(VirtualKey.VirtualKey, keyboard.Key()).Code()
        else:
            out["codepoint"] = member(Unicode.Unicode, keyboard.Key()).Codepoint()
    elif event.EventType() == 3:
        batch = member(PenBatch.PenBatch, event.Event())
        pens = []
        for i in range(batch.PensLength()):
            pen = batch.Pens(i)
            pens.append({"pointer": pointer_info(pen.Pointer()), "value0": pen.Value0(),
                         "pair": [pen.Pair().First(), pen.Pair().Second()], "value1": pen.Value1(),
                         "value2": pen.Value2(), "value3": pen.Value3(), "value4": pen.Value4()})
        out["pens"] = pens
    else:
        batch = member(TouchBatch.TouchBatch, event.Event())
        touches = []
        for i in range(batch.TouchesLength()):
            touch = batch.Touches(i)
            r0, r1 = touch.Rect0(), touch.Rect1()
            touches.append({"pointer": pointer_info(touch.Pointer()),
                            "rect0": [r0.X0(), r0.Y0(), r0.X1(), r0.Y1()],
                            "rect1": [r1.X0(), r1.Y0(), r1.X1(), r1.Y1()],
                            "value0": touch.Value0(), "value1": touch.Value1()})
        out["touches"] = touches
    return out


def decode_controller(client):
    out = {"message_type": client.MessageType()}
    if client.MessageType() == 1:
        control = member(ControllerControl.Control, client.Message())
        out["control"] = control.MessageType()
        if control.MessageType() == 1:
            connect = member(ControllerConnect.Connect, control.Message())
            out.update({"deviceIndex": connect.DeviceIndex(), "device_type": connect.DeviceType()})
            if connect.DeviceType() == 1:
                device = member(GamepadDevice.GamepadDevice, connect.Device())
                out.update({"mode": device.Mode(), "value0": device.Value0(), "value1": device.Value1()})
            else:
                out["variant"] = member(VrDevice.VrDevice, connect.Device()).Variant()
        elif control.MessageType() == 2:
            out["deviceIndex"] = member(Disconnect.Disconnect, control.Message()).DeviceIndex()
        return out
    event = member(ControllerEvent.Event, client.Message())
    out.update({"deviceIndex": event.DeviceIndex(), "event_type": event.EventType()})
    if event.EventType() == 1:
        gamepad = member(GamepadEvent.GamepadEvent, event.Event())
        kind = gamepad.MessageType()
        out["gamepad_type"] = kind
        if kind == 1:
            d = member(DPad.DPad, gamepad.Message())
            out["dpad"] = [d.YNegative(), d.YPositive(), d.XNegative(), int(d.XPositive())]
        elif kind == 2:
            b = member(Button.Button, gamepad.Message())
            out.update({"button": b.Button(), "pressed": b.Pressed()})
        elif kind == 3:
            a = member(Axis.Axis, gamepad.Message())
            out.update({"axis": a.Axis(), "value": a.Value()})
        else:
            t = member(Trigger.Trigger, gamepad.Message())
            out.update({"side": t.Side(), "value": t.Value()})
    else:
        vr = member(VrEvent.VrEvent, event.Event())
        kind = vr.MessageType()
        out["vr_type"] = kind
        if kind == 1:
            e = member(VrEvent1.VrEvent1, vr.Message())
            out.update({"input": e.Input(), "value": e.Value()})
        elif kind == 2:
            e = member(VrEvent2.VrEvent2, vr.Message())
            out.update({"input": e.Input(), "state": e.State()})
        elif kind == 3:
            f = member(Fov.Fov, vr.Message())
            out["fov"] = [f.Value0(), f.Value1(), f.Value2(), f.Value3()]
        elif kind == 4:
            out["ipd"] = member(Ipd.Ipd, vr.Message()).Ipd()
        else:
            t = member(Tracking.Tracking, vr.Message())
            # Raw block bytes, as little-endian 32-bit words.
            blocks = []
            for block, count in ((t.Block0(), 3), (t.Block1(), 4), (t.Block2(), 6), (t.Block3(), 6)):
                raw = bytes(block._tab.Bytes[block._tab.Pos:block._tab.Pos + 4 * count])
                blocks.append(list(struct.unpack("<%df" % count, raw)))
            out["tracking"] = blocks
    return out


def decode_cursor(client):
    control = member(CursorControl.Control, client.Message())
    return {"message_type": client.MessageType(), "control": control.MessageType()}


def decode_clipboard(client):
    control = member(ClipboardControl.Control, client.Message())
    out = {"message_type": client.MessageType(), "control": control.MessageType()}
    if control.MessageType() == 3:
        update = member(Update.Update, control.Message())
        out.update({"size": update.Size(), "data": [update.Data(i) for i in range(update.DataLength())],
                    "data_present": not update.DataIsNone()})
    return out


def decode_micro(client):
    out = {"message_type": client.MessageType()}
    if client.MessageType() == 1:
        data = member(Data.Data, client.Message())
        out["data"] = [data.Data(i) for i in range(data.DataLength())]
    else:
        codec = member(Codec.Codec, client.Message())
        out.update({"codec": codec.Codec(), "value0": codec.Value0(), "value1": codec.Value1(),
                    "value2": codec.Value2()})
    return out


CLIENT_BODIES = {
    1: (CursorClient.ClientMessage, decode_cursor),
    3: (InputsClient.ClientMessage, decode_inputs),
    5: (ControllerClient.ClientMessage, decode_controller),
    7: (ClipboardClient.ClientMessage, decode_clipboard),
    9: (MicroClient.ClientMessage, decode_micro),
}


def decode_file(path):
    with open(path, "rb") as source:
        data = bytearray(source.read())
    prefix = struct.unpack_from("<I", data, 0)[0]
    root = Message.Message.GetRootAs(data, 4)
    out = {"prefix_matches": prefix == len(data) - 4, "version": root.Version(), "body_type": root.BodyType()}
    cls, decoder = CLIENT_BODIES[root.BodyType()]
    out["body"] = decoder(member(cls, root.Body()))
    return out


def main():
    command = sys.argv[2]
    if command == "encode":
        encode(sys.argv[3], int(sys.argv[4]))
    elif command == "decode":
        json.dump({os.path.basename(p): decode_file(p) for p in sys.argv[3:]}, sys.stdout)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
