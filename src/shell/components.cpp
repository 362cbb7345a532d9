#include "shell/components.hpp"

#include <utility>

#include "platform/gio_url_opener.hpp"
#include "platform/gtk_folder_picker.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {

Status OpenerPlugin::open(const std::string& target) { return platform::GioUrlOpener().open(target); }

// Through the main thread's queue, which answers the picks its loop's end leaves unshown.
DialogPlugin::DialogPlugin() : picker_(std::make_shared<platform::GtkFolderPicker>(&post_to_main)) {}

namespace {

// A component whose body comes later: it keeps its settings and sets up nothing.
template <class Settings>
class Placeholder final : public Component {
 public:
  Placeholder(std::string_view name, Settings settings) : name_(name), settings_(std::move(settings)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
  Settings settings_;
};

struct NoSettings {};

template <class Settings = NoSettings>
std::unique_ptr<Component> placeholder(std::string_view name, Settings s = {}) {
  return std::make_unique<Placeholder<Settings>>(name, std::move(s));
}

class DialogComponent final : public Component {
 public:
  std::string_view name() const override { return "dialog"; }
  Status setup(Application& app) override {
    app.manage(std::make_shared<DialogPlugin>());
    return {};
  }
};

class OpenerComponent final : public Component {
 public:
  explicit OpenerComponent(bool page_script) : page_script_(page_script) {}
  std::string_view name() const override { return "opener"; }
  Status setup(Application& app) override {
    app.manage(std::make_shared<OpenerPlugin>());
    return {};
  }

 private:
  // Kept for the record only: modified and target="_blank" clicks go to the new-window
  // hook, which opens external links and routes in-app ones, so no page script is added.
  bool page_script_;
};


}  // namespace

std::unique_ptr<Component> dialog_component() { return std::make_unique<DialogComponent>(); }
std::unique_ptr<Component> fs_component() { return placeholder("fs"); }
std::unique_ptr<Component> opener_component(bool page_script) { return std::make_unique<OpenerComponent>(page_script); }

}  // namespace velmor::shell
