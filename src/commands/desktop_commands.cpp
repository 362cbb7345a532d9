#include <memory>
#include <string_view>

#include "commands/bodies.hpp"
#include "commands/desktop.hpp"

namespace velmor::commands {

namespace {

// The desktop shell is reached through the application handle rather than taken by name;
// without it the command is refused the way an unmanaged state is.
Result<std::shared_ptr<Desktop>> desktop_of(const Taken& t, std::string_view command) {
  std::shared_ptr<Desktop> desktop = t.app().desktop;
  if (!desktop) return err(state_not_managed("desktop", command));
  return desktop;
}

}  // namespace

rt::Task<Result<Json>> desktop_notify(const Taken& t) {
  auto desktop = desktop_of(t, "desktop_notify");
  if (!desktop) co_return std::move(desktop).take_error();
  auto job = [d = *desktop, title = t.text("title"), body = t.text("body"), path = t.opt_text("path")] {
    return d->notify(title, body, path);
  };
  Result<bool> shown = co_await rt::run_blocking(std::move(job));
  if (!shown) co_return std::move(shown).take_error();
  co_return Json(*shown);
}

rt::Task<Result<Json>> desktop_view_action(const Taken& t) {
  auto desktop = desktop_of(t, "desktop_view_action");
  if (!desktop) co_return std::move(desktop).take_error();
  auto job = [d = *desktop, action = t.text("action")] { return d->view_action(action); };
  Status done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return std::move(done).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> desktop_open_external(const Taken& t) {
  auto desktop = desktop_of(t, "desktop_open_external");
  if (!desktop) co_return std::move(desktop).take_error();
  auto job = [d = *desktop, url = t.text("url")] { return d->open_external(url); };
  Status done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return std::move(done).take_error();
  co_return Json(nullptr);
}

}  // namespace velmor::commands
