#pragma once
// What the fake service read, as the session benches count it: text frames only, since
// the client's keep-alive Pings go beside its messages.
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "fake_sync_service/fake_sync_service.hpp"

namespace velmor::bench {

// Waits until the connection has read `n` text frames; false on time-out.
inline bool wait_texts(const testing::fake::FakeSyncService& svc, std::size_t conn, std::size_t n,
                       std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (svc.text_count(conn) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// The last text frame the fake read on the connection (a Ping may have come after it).
inline std::optional<testing::fake::WsFrame> last_text(const testing::fake::FakeSyncService& svc, std::size_t conn) {
  const std::vector<testing::fake::WsFrame> frames = svc.received(conn);
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->op == testing::fake::WsOp::Text) return *it;
  return std::nullopt;
}

}  // namespace velmor::bench
