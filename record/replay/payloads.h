// Where a replay script takes the bytes of an exchange from: the exchange
// itself, or the session file that still holds a large payload.
#pragma once

#include <functional>

#include "record/session/session.h"

namespace vk::replay {

using PayloadOf = std::function<session::Bytes(const session::Exchange &)>;
// The same, into a buffer whose room it reuses.
using PayloadInto = std::function<void(const session::Exchange &, session::Bytes *)>;
// The same, added at the end of a buffer.
using AppendPayload = std::function<void(const session::Exchange &, session::Bytes *)>;

// The exchange's own bytes (a session read whole, with every payload kept).
inline PayloadOf own_payloads()
{
    return [](const session::Exchange &e) { return e.bytes; };
}

// Its size, kept in the exchange or left in the file.
inline std::size_t payload_size(const session::Exchange &e)
{
    return e.payload_size ? e.payload_size : e.bytes.size();
}

} // namespace vk::replay
