#pragma once
// The message an outbox row stands for, as a fresh connection replays it.
#include <optional>
#include <string>

#include "store/state_store.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

// The message a row stands for; nullopt for an op other than "put" or "delete".
std::optional<ClientMessage> outbox_row_message(const store::OutboxRow& row);

}  // namespace velmor::sync
