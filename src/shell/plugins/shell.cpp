// The shell-open group: a mail, phone or web address handed to the desktop's URL handler.
// Only "open" exists here; nothing the page sends can name a program or a command.
#include "platform/gio_url_opener.hpp"
#include "shell/plugins/components.hpp"
#include "shell/plugins/open_rule.hpp"
#include "shell/plugins/plugin_commands.hpp"

namespace velmor::shell::plugins {

namespace {

// The default opener, used when the component is built without one; it forwards the target to the
// platform's GIO URL opener.
class GioOpener final : public desktop::Opener {
 public:
  Status open(const std::string& target) override { return platform::GioUrlOpener().open(target); }
};

class ShellOpenComponent final : public Component {
 public:
  explicit ShellOpenComponent(std::shared_ptr<desktop::Opener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "shell"; }
  Status setup(Application& app) override {
    auto plugin = std::make_shared<ShellOpenPlugin>();
    // An opener given to the component wins over the GIO default.
    plugin->opener = opener_ ? opener_ : std::make_shared<GioOpener>();
    app.manage(std::move(plugin));
    return {};
  }

 private:
  std::shared_ptr<desktop::Opener> opener_;
};

}  // namespace

std::unique_ptr<Component> shell_open_component(std::shared_ptr<desktop::Opener> opener) {
  return std::make_unique<ShellOpenComponent>(std::move(opener));
}

// Returns false only for commands other than "open", so another group can take them; once it is
// "open" the call counts as handled, even when refused.
bool shell_commands(const PluginCall& call) {
  if (call.command != "open") return false;
  auto target = call.text("path");
  if (!target) return true;
  // A "with" key sent as null is treated the same as no key.
  if (call.args().contains("with") && !call.args()["with"].is_null())
    return call.refuse("opening with a named program is not allowed"), true;
  // The target rule is checked before any opener is looked up, so a refused target never reaches
  // the desktop.
  if (!shell_open_allowed(*target)) return call.refuse("the target is not allowed to be opened"), true;
  auto plugin = call.app.try_state<ShellOpenPlugin>();
  if (!plugin || !plugin->opener) return call.not_available(), true;
  // The opener's error text goes back to the page as the refusal message.
  if (Status opened = plugin->opener->open(*target); !opened)
    call.refuse(opened.error());
  else
    call.ok(nullptr);
  return true;
}

}  // namespace velmor::shell::plugins
