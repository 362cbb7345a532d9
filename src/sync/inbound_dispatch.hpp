#pragma once
// A connection's messages from the service are read and dispatched in the order they came
// on a task of their own, so that the store writes they bring never hold the connection's
// sends. The manifest rows of the answers ("ack") that wait together are one write; an
// answer's edit is counted as received when the answer is read, and its event goes to the
// web client once its row is written (or failed to be). While one such write is under way
// the answers behind it are read and received (a write's worth at most), so a commit holds
// no caller; past that, frames are taken from the connection only as fast as they are
// dispatched, so its bound on unread bytes holds.
//
// A "snapshot_complete" that comes while the replay of earlier rows runs is held until
// set_live(): the web client compares hashes only once every earlier edit went out (a
// deletion still on its way would show as a file to download). What follows it waits
// behind it in the connection's queue, untaken, so the web client gets every message in
// the order it came; the read gate pushes back on the service meanwhile.
//
// Where the dispatch stands, and what moves it:
//
//   state    event                                     next
//   reading  a frame: dispatched                       reading
//   reading  "snapshot_complete" while replaying       holding (no frame taken)
//   reading  Close, Error or end of the stream         ended (ended() ready)
//   reading  finish()                                  stopped
//   holding  set_live(): the held end dispatched       reading
//   holding  finish() before set_live()                stopped (the held end dropped)
//
// A connection that ends while the end is held takes it and what followed it along: none
// of it is dispatched, an answer among it counts for nothing (its edit goes again on the
// next connection, which brings a new snapshot). The stream's own end waits behind them
// too, so ended() is not ready while holding: the session sees a gone connection at its
// next send (the keep-alive Ping at the latest). Since no answer is read while holding,
// the replay must come to its end without waiting for one.
#include <functional>
#include <memory>
#include <string_view>

#include "net/ws_client.hpp"
#include "runtime/cancel.hpp"
#include "runtime/event_sink.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"

namespace velmor::sync {

class InboundDispatch {
 public:
  // The service answered the edit of `request_id` ("ack", "conflict" or "error").
  using Answered = std::function<void(std::string_view request_id, bool acked)>;

  // Starts reading `frames` on the current runtime. `app` and `frames` must outlive the
  // task: call finish() before they go.
  InboundDispatch(EventSink& app, SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                  net::WsIncomingQueue& frames, Answered answered);
  // Without finish(): no edit is told of an answer from then on.
  ~InboundDispatch();
  InboundDispatch(const InboundDispatch&) = delete;
  InboundDispatch& operator=(const InboundDispatch&) = delete;

  // Ready once the connection's stream ended (a Close, an error, its end).
  rt::Source& ended();
  // The replay is over: a held "snapshot_complete" goes, then the frames behind it.
  void set_live();
  // Stops reading; waits until what was taken is dispatched and the task is over. A held
  // end is dispatched only if set_live() came first; otherwise it is dropped.
  rt::Task<void> finish();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  rt::CancelSender stop_;
  rt::CancelSender live_;
  rt::CancelReceiver ended_;
  rt::CancelReceiver done_;
};

}  // namespace velmor::sync
