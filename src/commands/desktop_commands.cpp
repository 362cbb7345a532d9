#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/bodies.hpp"
#include "commands/desktop.hpp"

namespace velmor::commands {

namespace {

// The desktop shell is reached through the application handle rather than taken by name;
// without it the command is refused the way an unmanaged state is. `call(desktop)` runs
// on the blocking pool and answers a Status (null) or a Result<bool>.
template <class Call>
rt::Task<Result<Json>> on_desktop(const Taken& t, std::string_view command, Call call) {
  std::shared_ptr<Desktop> desktop = t.app().desktop;
  if (!desktop) co_return err(state_not_managed("desktop", command));
  auto job = [desktop = std::move(desktop), call = std::move(call)] { return call(*desktop); };
  auto answered = co_await rt::run_blocking(std::move(job));
  if (!answered) co_return std::move(answered).take_error();
  if constexpr (std::is_same_v<decltype(answered), Status>)
    co_return Json(nullptr);
  else
    co_return Json(*answered);
}

}  // namespace

rt::Task<Result<Json>> desktop_notify(const Taken& t) {
  auto call = [title = t.text("title"), body = t.text("body"), path = t.opt_text("path")](Desktop& d) {
    return d.notify(title, body, path);
  };
  return on_desktop(t, "desktop_notify", std::move(call));
}

rt::Task<Result<Json>> desktop_view_action(const Taken& t) {
  auto call = [action = t.text("action")](Desktop& d) { return d.view_action(action); };
  return on_desktop(t, "desktop_view_action", std::move(call));
}

rt::Task<Result<Json>> desktop_open_external(const Taken& t) {
  auto call = [url = t.text("url")](Desktop& d) { return d.open_external(url); };
  return on_desktop(t, "desktop_open_external", std::move(call));
}

}  // namespace velmor::commands
