#pragma once
// What a decoded server message does: its store effect first, then its event to the web
// client. A "file_ref" starts a detached download instead of an event.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/event_sink.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"
#include "sync/sync_manager.hpp"

namespace velmor::sync {

// The manifest row an "ack" sets: the file's, whichever spelling of its path the message
// carries, with its new hash, or none (the row is dropped).
std::pair<std::string, std::optional<std::string>> ack_manifest_row(const Ack& ack);
// The event of an "ack" whose manifest row was written (or failed to be).
void emit_ack(EventSink& app, std::string_view game_id, const Ack& ack);

// Synchronous; never waits for a download. A "file_ref" needs a runtime worker thread
// (the download is spawned on the current runtime), and `app` must outlive that download.
void dispatch_server_message(EventSink& app, const SessionSharedRef& shared, ServerMessage message,
                             const std::shared_ptr<store::StateStore>& store);

}  // namespace velmor::sync
