// The updater group: check, download, install and download_and_install, each answered
// from the updater's own worker so the main loop never waits on the network or the disk.
// An offer is a resource the page holds by id; progress reaches the window "main" as
// "updater://download-progress" events.
#include "log/log.hpp"
#include "platform/program_invocation.hpp"
#include "shell/plugins/components.hpp"
#include "shell/plugins/plugin_commands.hpp"

#ifndef VELMOR_UPDATE_ALLOW_LOOPBACK_HTTP
#define VELMOR_UPDATE_ALLOW_LOOPBACK_HTTP 0
#endif

namespace velmor::shell::plugins {

inline constexpr std::string_view kDownloadEvent = "updater://download-progress";

// Pairs the Updater with a runtime of its own, whose executor drives check and download and whose
// blocking runner carries install's file work.
class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings)
      : updater_(std::move(settings)), runtime_(rt::Runtime::Options{1, 1}) {}
  Updater& updater() { return updater_; }
  rt::Runtime& runtime() { return runtime_; }

 private:
  Updater updater_;
  // Last, so its threads stop before the updater they use goes away.
  rt::Runtime runtime_;
};

namespace {

// Endpoints that are not strings, an endpoints value that is not an array, or a missing "updater"
// section are skipped; with no endpoints check fails. When the invocation cannot be read, program
// stays empty, and download and install refuse.
UpdaterSettings configured_settings(const Application& app) {
  const auto& config = app.context().config;
  UpdaterSettings s;
  if (auto it = config.plugins.find("updater"); it != config.plugins.end() && it->second.is_object()) {
    const nlohmann::json& u = it->second;
    if (auto e = u.find("endpoints"); e != u.end() && e->is_array())
      for (const auto& endpoint : *e)
        if (endpoint.is_string()) s.endpoints.push_back(endpoint.get<std::string>());
    if (auto k = u.find("pubkey"); k != u.end() && k->is_string()) s.pubkey = k->get<std::string>();
  }
  s.current_version = config.version;
  if (auto inv = platform::read_program_invocation()) s.program = inv->program;
  s.allow_loopback_http = VELMOR_UPDATE_ALLOW_LOOPBACK_HTTP != 0;
  return s;
}

class UpdaterComponent final : public Component {
 public:
  explicit UpdaterComponent(std::optional<UpdaterSettings> settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "updater"; }
  Status setup(Application& app) override {
    // Settings given to the component take precedence over the configuration.
    app.manage(std::make_shared<UpdaterPlugin>(settings_ ? *settings_ : configured_settings(app)));
    return {};
  }
  // A download still running holds the plug-in, so the updater may outlive the program's
  // end: its files go now.
  void on_exit(Application& app) override {
    if (auto plugin = app.try_state<UpdaterPlugin>()) plugin->updater().shut_down();
  }

 private:
  std::optional<UpdaterSettings> settings_;
};

// One object per event: Started carries contentLength (null without a header), Progress carries
// one piece's size, e.g. {"rid":3,"event":"Progress","chunkLength":16384}, and Finished carries
// only the id.
nlohmann::json progress_json(std::uint32_t rid, const DownloadEvent& e) {
  nlohmann::json j{{"rid", rid}};
  switch (e.kind) {
    case DownloadEvent::Kind::Started:
      j["event"] = "Started";
      j["contentLength"] = e.content_length ? nlohmann::json(*e.content_length) : nlohmann::json(nullptr);
      break;
    case DownloadEvent::Kind::Progress:
      j["event"] = "Progress";
      j["chunkLength"] = e.chunk_length;
      break;
    case DownloadEvent::Kind::Finished:
      j["event"] = "Finished";
      break;
  }
  return j;
}

// Each offer found is added to the resource table as a new copy, so every check that finds one
// gives the page a fresh id; no offer resolves to null.
rt::Task<void> run_check(std::shared_ptr<UpdaterPlugin> plugin, std::shared_ptr<Resources> table, Responder respond) {
  auto found = co_await plugin->updater().check(plugin->runtime().executor());
  if (!found) co_return respond.reject(found.error());
  if (!found->has_value()) co_return respond.resolve("null");
  nlohmann::json answer = update_json(**found);
  answer["rid"] = table->add(std::make_shared<UpdateInfo>(**found));
  respond.resolve(answer.dump());
}

// Holding the plug-in's shared pointer keeps the updater and its runtime alive for the whole
// transfer; a failed download rejects at once and skips install.
rt::Task<void> run_transfer(std::shared_ptr<UpdaterPlugin> plugin, std::shared_ptr<UpdateInfo> update,
                            std::uint32_t rid, bool download, bool install, std::shared_ptr<EventSink> events,
                            Responder respond) {
  if (download) {
    ProgressFn progress = [events, rid](const DownloadEvent& e) {
      // With no event sink the progress is dropped, but the download still runs.
      if (events) events->emit_to("main", kDownloadEvent, progress_json(rid, e).dump());
    };
    Status got = co_await plugin->updater().download(plugin->runtime().executor(), *update, progress);
    if (!got) co_return respond.reject(got.error());
  }
  if (install) {
    // Named: g++ 12 destroys a lambda temporary in a co_await operand twice, which here
    // dropped the plug-in's last reference on its own worker.
    auto install_job = [plugin, update] { return plugin->updater().install(*update); };
    Status done = co_await plugin->runtime().run_blocking(std::move(install_job));
    if (!done) co_return respond.reject(done.error());
  }
  respond.resolve("null");
}

}  // namespace

std::unique_ptr<Component> updater_component(std::optional<UpdaterSettings> settings) {
  return std::make_unique<UpdaterComponent>(std::move(settings));
}

// Both flags come from the command name: "download_and_install" sets both, "install" alone relies
// on an earlier download kept for the same URL, and any other name returns false so another group
// can take it.
bool updater_commands(const PluginCall& call) {
  const std::string_view c = call.command;
  const bool download = c == "download" || c == "download_and_install";
  const bool install = c == "install" || c == "download_and_install";
  if (c != "check" && !download && !install) return false;
  auto plugin = call.app.try_state<UpdaterPlugin>();
  if (!plugin) return call.not_available(), true;
  auto table = resources(call.app);
  if (c == "check") {
    plugin->runtime().spawn(run_check(plugin, table, call.respond));
    return true;
  }
  auto rid = call.resource_id();
  if (!rid) return true;
  std::shared_ptr<UpdateInfo> update;
  std::any held = table->get(*rid);
  // any_cast to a pointer gives null when the resource holds another type, so an id naming some
  // other resource is refused like an unknown one.
  if (auto* p = std::any_cast<std::shared_ptr<UpdateInfo>>(&held)) update = *p;
  if (!update) return call.refuse("resource id " + std::to_string(*rid) + " is invalid"), true;
  // spawn returns at once and the answer comes later from the worker through the call's responder.
  plugin->runtime().spawn(run_transfer(plugin, update, *rid, download, install, call.app.events(), call.respond));
  return true;
}

}  // namespace velmor::shell::plugins
