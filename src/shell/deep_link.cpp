/*
 * Keeps the deep link the app was started with and answers the page's request for it. The
 * component reads the configured schemes, and take_command_line accepts a command line of exactly
 * one argument that parses as a URL with one of those schemes, storing its href as the current
 * link. The get-current command returns that link, and handle_cli_args sends a later launch's link
 * to every window as an event.
 */
#include "shell/deep_link.hpp"

#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"
#include "shell/components.hpp"
#include "url/url.hpp"

namespace velmor::shell {

std::optional<std::string> DeepLinks::take_command_line(const std::vector<std::string>& argv) {
  // Only the program name plus one argument qualifies; anything else leaves the current link
  // unchanged.
  if (argv.size() != 2) return std::nullopt;
  auto u = url::parse(argv[1]);
  if (!u) return std::nullopt;
  bool known = false;
  for (const auto& s : schemes_) known = known || s == u->scheme();
  if (!known) return std::nullopt;
  std::string href = u->href();
  std::lock_guard lock(mu_);
  current_ = {href};
  return href;
}

void DeepLinks::handle_cli_args(const std::vector<std::string>& argv, EventSink& events) {
  if (auto href = take_command_line(argv)) {
    nlohmann::json links = nlohmann::json::array({*href});
    events.emit_all(kNewUrlEvent, links.dump());
  }
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool answer_deep_link_command(Application& app, const InvokeRequest& request, const Responder& respond) {
  if (request.command != kGetCurrentCommand) return false;
  auto links = app.try_state<DeepLinks>();
  if (!links) return false;
  auto now = links->current();
  // Resolves with JSON null when no link was taken, otherwise with the JSON array of links;
  // returning false lets another handler answer.
  respond.resolve(now.empty() ? std::string("null") : nlohmann::json(now).dump());
  return true;
}

namespace {

std::vector<std::string> configured_schemes(const Application& app) {
  std::vector<std::string> schemes;
  const auto& plugins = app.context().config.plugins;
  auto it = plugins.find("deep-link");
  if (it == plugins.end()) return schemes;
  const nlohmann::json& cfg = it->second;
  // Any missing or mistyped level yields no schemes, so no command line is accepted as a link;
  // non-string entries are skipped.
  if (!cfg.contains("desktop") || !cfg["desktop"].is_object()) return schemes;
  const nlohmann::json& list = cfg["desktop"].value("schemes", nlohmann::json::array());
  if (!list.is_array()) return schemes;
  for (const auto& s : list)
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  return schemes;
}

class DeepLinkComponent final : public Component {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status setup(Application& app) override {
    auto links = std::make_shared<DeepLinks>(configured_schemes(app));
    // No page listens yet: the link waits for the web client to ask for it.
    (void)links->take_command_line(platform::own_command_line());
    app.manage(std::move(links));
    return {};
  }
};

}  // namespace

std::unique_ptr<Component> deep_link_component() { return std::make_unique<DeepLinkComponent>(); }

}  // namespace velmor::shell
