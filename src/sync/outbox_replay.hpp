#pragma once
// The message an outbox row stands for, as a fresh connection replays it.
#include <optional>
#include <string>

#include "store/state_store.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

// The message a row stands for; nullopt for an op other than "put" or "delete".
std::optional<ClientMessage> outbox_row_message(const store::OutboxRow& row);

// The text of that message as serialize_client_message writes it, written into `buffer`'s
// memory. A base64 put's content is encoded straight into the text: of a row of megabytes
// the text is the only copy made. Nullopt for an op other than "put" or "delete".
std::optional<Result<std::string>> outbox_row_text(const store::OutboxRow& row, std::string buffer = {});

}  // namespace velmor::sync
