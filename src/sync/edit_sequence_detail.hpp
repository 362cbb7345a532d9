/*
 * Each reader takes a ClientMessage variant without changing it, and gives an empty string or zero
 * for any alternative it does not cover.
 */
#pragma once
// What the edit sequence's files share: its log target and small readings of a message.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/select.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync::edit_detail {

inline constexpr std::string_view kTarget = "velmor::sync";
using Wakers = std::vector<std::shared_ptr<rt::Waker>>;

// Moves every waker out of `list` and appends them after those already in `to`; `list` is left as
// take() leaves it.
inline void append_wakers(Wakers& to, rt::WakerList& list) {
  auto taken = list.take();
  to.insert(to.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

// Only an alternative whose request_id member is a std::string yields it; one without that member,
// or with a request_id of another type, gives an empty string.
inline std::string request_id_of(const ClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.request_id; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v.request_id)>, std::string>) return v.request_id;
        }
        return {};
      },
      m);
}

// Only puts and deletes have a path; any other message gives an empty string.
inline std::string path_of(const ClientMessage& m) {
  if (const auto* put = std::get_if<PutFile>(&m)) return put->path;
  if (const auto* del = std::get_if<DeleteFile>(&m)) return del->path;
  return {};
}

// Only a put's content counts; a delete and every other message count zero.
inline std::size_t content_bytes(const ClientMessage& m) {
  if (const auto* put = std::get_if<PutFile>(&m)) return put->content.size();
  return 0;
}

}  // namespace velmor::sync::edit_detail
