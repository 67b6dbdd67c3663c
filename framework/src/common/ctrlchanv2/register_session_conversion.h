// Session registration: the request the client fills from a ControlSession
// and the ControlSession it reads back from the streamer's reply.
// Pure functions on plain values: any thread.
#pragma once

#include <cstdint>

#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/control_session.h"

// Empties `request`, then fills one sub-message per present part of `session`, each for `output`.
// Only what the client asks for is written: the grant, the session id, the
// port offset and the other reply-only values stay unset.
void FillRegisterSession(ControlProto::RegisterSession& request, const ControlSession& session,
                         uint8_t output);

// What the streamer granted. A reply whose selected member is not
// registerSession holds no part at all. A part whose transport, framing
// protocol or pointer settings are outside what the client knows is read as
// refused (granted and counter-offer both false), so that no channel is opened
// on a guess.
ControlSession ReadRegisterSession(const ControlProto::Reply& reply);
