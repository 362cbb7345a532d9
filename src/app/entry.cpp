/*
 * Runs the whole program. Crash reporting starts first, then log forwarding; the shell builder
 * gets ten components, each passed through the test's wrap hook, plus the managed records, the
 * menu and setup hooks and the command handler. The application context is built on a separate
 * thread with an 8 MiB stack and joined at once, then the application is built and its main loop
 * runs. After the loop, windows are destroyed, a requested restart is read, and the runtime and
 * the application are released in that order before any restart is spawned. An exception that
 * escapes is printed and reported, and ends the program with 101.
 */
#include "app/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include "app/program_icon.hpp"
#include "app/wiring.hpp"
#include "context/build_settings.hpp"
#include "context/generated_context.hpp"
#include "context/web_client.hpp"
#include "crash/crash.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/menu.hpp"
#include "app/app_handle.hpp"
#include "app/single_instance_callback.hpp"
#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "platform/program_invocation.hpp"
#include "mirror/picked_folders.hpp"
#include "runtime/runtime.hpp"
#include "shell/components.hpp"
#include "shell/plugins/components.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::app {

namespace {

// 8 * 1024 * 1024 bytes, i.e. 8 MiB, for the context-building thread.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFailureExit = 101;

// What the context thread hands back: the context, or what it threw.
struct ContextJob {
  context::AssetTable assets;
  std::optional<context::GeneratedContext> context;
  std::exception_ptr failure;
};

// Everything is caught here because an exception leaving a thread's start routine would end the
// process; it is handed back through failure instead.
void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(context::generated_context(job->assets, program_icon_source()));
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and joins it at once.
context::GeneratedContext generated_context_on_thread(context::AssetTable assets, const crash::Guard& guard) {
  ContextJob job{std::move(assets), std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  // Creation is tried only if the stack size was accepted; whichever call failed, its code goes
  // into the same Panic.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw shell::Panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_setname_np(thread, "gen-context");
  // Blocks until the build has finished, which is why the job may stay on this stack.
  pthread_join(thread, nullptr);
  if (job.failure) {
    crash::report_exception(job.failure);
    // The report is sent, not the guard released: the process ends here.
    guard.flush(std::chrono::seconds(2));
    std::fputs("the generated context panicked during its creation\n", stderr);
    std::fflush(stderr);
    // _Exit skips destructors and exit handlers, so nothing of the half-started program is torn
    // down.
    std::_Exit(kFailureExit);
  }
  // With no failure recorded, the thread emplaced the context, so the dereference is valid.
  return std::move(*job.context);
}

// Rethrows only to read the message; exceptions not derived from std::exception get a fixed text.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::unique_ptr<shell::Component> wrapped(const StartOptions& o, std::unique_ptr<shell::Component> c) {
  // Without wrap_component the component is passed on unchanged.
  return o.wrap_component ? o.wrap_component(std::move(c)) : std::move(c);
}

}  // namespace

int fn_main(StartOptions options) {
  crash::Options crash_options;
  crash_options.dsn = options.crash_dsn.value_or(std::string(context::build_settings::kCrashDsn));
  crash_options.extra_ca_pem = options.crash_ca_pem;
  auto started = crash::init(std::move(crash_options));
  // A bad DSN stops start-up before the logger or the shell exist, with the failure exit code.
  if (!started) {
    std::cerr << "invalid crash-report DSN: " << started.error() << std::endl;
    return kFailureExit;
  }
  // The guard stays alive until fn_main returns; the context thread's failure path flushes through
  // it.
  crash::Guard guard = std::move(started).value();

  (void)log_forwarder::init_logging();

  try {
    // Declared first so that it goes last: the workers stop before the state they use
    // goes away with the application, however the loop ends.
    std::unique_ptr<shell::Application> app;
    auto runtime = std::make_unique<rt::Runtime>();
    shell::Builder builder;
    builder.component(wrapped(options, shell::single_instance_component(single_instance_callback)))
        .component(wrapped(options, shell::window_state_component(shell::kStateSize | shell::kStatePosition |
                                                                   shell::kStateMaximized |
                                                                   shell::kStateDecorations)))
        .component(wrapped(options, shell::plugins::shell_open_component()))
        .component(wrapped(options, shell::plugins::updater_component(options.updater)))
        .component(wrapped(options, shell::plugins::process_component()))
        .component(wrapped(options, shell::deep_link_component()))
        .component(wrapped(options, shell::dialog_component()))
        .component(wrapped(options, shell::fs_component()))
        .component(wrapped(options, shell::notification_component()))
        .component(wrapped(options, shell::opener_component(false)));

    builder.manage(std::make_shared<desktop::DesktopState>());
    builder.manage(std::make_shared<commands::PickedFolders>());

    // The menu's own label is ignored; only the item id goes to the desktop rules, through the
    // shared app handle.
    builder.on_menu_event([](shell::Application& app, std::string_view, std::string_view id) {
      desktop::menu_event_closure(*app_handle(app), id);
    });
    WindowMaker make_window = options.make_window ? options.make_window : WindowMaker(create_main_window);
    // before_setup runs inside the same setup callback, just ahead of the real setup work.
    builder.setup([make_window, before = options.before_setup](shell::Application& app) {
      if (before) before(app);
      return setup_hook_with(app, make_window);
    });
    // The handler keeps a reference to *runtime, so the runtime must outlive every command call.
    builder.invoke_handler(invoke_dispatch(*runtime));

    // Built only once the builder is fully configured; the embedded web client's assets are moved
    // into the thread's job.
    context::GeneratedContext context = generated_context_on_thread(context::embedded_web_client(), guard);

    auto built = std::move(builder).build(std::move(context));
    // A build failure becomes a Panic and ends in the catch below with 101.
    if (!built) throw shell::Panic("error while running Velmor: " + built.error());
    app = std::move(built).value();
    // Blocks for the life of the main loop; code is whatever its exit request carried.
    const int code = app->run();
    shell::destroy_all_windows();
    // The restart request is read while the application still exists, since it is taken from it.
    auto restart = shell::plugins::requested_restart(*app);
    // Workers stop before the application and the state they use go away, matching the declaration
    // order.
    runtime.reset();
    app.reset();
    if (restart) {
      // The new process is spawned only after the old application is released; if spawning fails,
      // the exit code is 1, not the loop's code.
      auto started = platform::spawn_program(*restart);
      if (!started) {
        log::error("velmor", "[process] " + started.error());
        return 1;
      }
      log::info("velmor", "[process] restarted as pid " + std::to_string(*started));
    }
    return code;
  } catch (...) {
    auto failure = std::current_exception();
    std::cerr << what_of(failure) << std::endl;
    crash::report_exception(failure);
    return kFailureExit;
  }
}

}  // namespace velmor::app
