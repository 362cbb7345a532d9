#pragma once
// Replays a game's queued local edits on a fresh connection, oldest first, right after the
// subscription. Each row leaves the outbox as soon as its frame is out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

inline constexpr std::int64_t OUTBOX_REPLAY_LIMIT = 256;

// Sends one text frame and flushes it.
using TextFrameSend = std::function<rt::Task<Status>(std::string text)>;
// Reads the batch to replay, oldest first.
using OutboxRead = std::function<Result<std::vector<store::OutboxRow>>()>;
// Takes the row of a frame that was sent out of the outbox.
using OutboxSent = std::function<void(std::int64_t row)>;

// The message a row stands for; nullopt for an op other than "put" or "delete".
std::optional<ClientMessage> outbox_row_message(const store::OutboxRow& row);

// The number of rows whose frame was sent. Failures are logged here, never returned.
// Without `read`, the batch is the game's oldest OUTBOX_REPLAY_LIMIT rows; without `sent`,
// a sent row is deleted and a failed delete ignored.
rt::Task<std::uint64_t> drain_outbox(store::StateStore& store, std::string game_id, const TextFrameSend& send,
                                     OutboxRead read = {}, OutboxSent sent = {});

}  // namespace velmor::sync
