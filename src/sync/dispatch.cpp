#include "sync/dispatch.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "log/log.hpp"
#include "mirror/mirror_path.hpp"
#include "runtime/runtime.hpp"
#include "sync/download.hpp"
#include "sync/events.hpp"

namespace velmor::sync {

namespace {

template <class P>
void emit_envelope(EventSink& app, std::string_view game_id, std::string_view type, const P& payload) {
  auto body = event_body(EventEnvelope<P>{game_id, payload});
  if (!body) return;  // a failed emit is not retried or logged
  std::string name = "sync://";
  name.append(type);
  app.emit_all(name, std::move(*body));
}

}  // namespace

// Canonicalising the path makes every spelling of a file land on one manifest key.
std::pair<std::string, std::optional<std::string>> ack_manifest_row(const Ack& ack) {
  return {std::string(mirror::canonical_mirror_path(ack.path)), ack.new_hash};
}

void emit_ack(EventSink& app, std::string_view game_id, const Ack& ack) { emit_envelope(app, game_id, "ack", ack); }

void dispatch_server_message(EventSink& app, const SessionSharedRef& shared, ServerMessage message,
                             const std::shared_ptr<store::StateStore>& store) {
  const std::string_view game_id = shared->game_id;
  const std::string_view type = message_type(message);
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Unknown>) {
          log::debug(kSyncTarget, "[sync] unknown server message variant \xE2\x80\x94 ignored");
        } else if constexpr (std::is_same_v<M, FileRef>) {
          // The download announces its own outcome with "sync://file_mirrored".
          start_file_ref_download(app, shared, store, std::move(m));
        } else {
          // Listeners must already see the store change when the event arrives; a failed
          // store call does not hold the event back.
          if constexpr (std::is_same_v<M, SnapshotComplete>) {
            (void)store->mark_synced_now(game_id);
          } else if constexpr (std::is_same_v<M, Ack>) {
            // A present hash writes the row; a missing one removes it.
            const auto [rel, hash] = ack_manifest_row(m);
            if (hash)
              (void)store->put_synced_hash(game_id, rel, *hash);
            else
              (void)store->drop_synced_hash(game_id, rel);
          }
          emit_envelope(app, game_id, type, m);
        }
      },
      message);
}

}  // namespace velmor::sync
