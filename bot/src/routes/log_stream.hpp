#pragma once
// The live stream of one bot's log on one upgraded connection (the second half of
// GET /bots/{id}/logs/ws; routes/logs.hpp has the first).
//
// One text message per entry, the entry's JSON object {"bot_id","level","message","timestamp"},
// and nothing else. An entry that JSON cannot carry is skipped. The stream ends when the bot's
// channel closes (after what is left is sent), when this subscriber lagged behind (the page
// reconnects and reloads the stored lines), when a send fails or takes longer than
// `send_timeout`, when the client closes or goes away, or at the server's shutdown; its
// subscription ends with it.
//
// Per connection it holds the socket, the receiver (a position in the bot's one channel) and the
// frames of the write in flight. An idle stream waits in its bot's doorbell: one wait on the
// channel for all of them, instead of a parked coroutine each. Each entry's frame is encoded
// once per io thread and shared by every connection there (`entry_frame`). Entries that are already there when the stream wakes
// up go out together in one write, each its own message.

#include <memory>

#include "http/message.hpp"
#include "http/ws_sender.hpp"
#include "manager.hpp"
#include "state.hpp"

namespace bot::routes {

// Takes the upgraded connection over; returns at once, the stream runs on the connection's
// strand. `receiver` is on `manager`'s channel for `bot_id`.
void handle_ws(http::UpgradedSocket socket, LogReceiver receiver, const BotManager& manager, std::string bot_id,
               std::shared_ptr<const Web> web);

// The entry's text frame; null for an entry that JSON cannot carry. The same entry gives the same
// frame object on one thread while the entry is among the last few hundred seen there.
http::SharedFrame entry_frame(const std::shared_ptr<const LogEntry>& entry);

}  // namespace bot::routes
