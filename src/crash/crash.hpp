#pragma once
// The crash-report client. While its guard lives, the process's failures reach the
// crash-report service: an exception caught at a task boundary (the task ends, the process
// goes on) and one that reaches std::terminate (reported as fatal, then the process exits
// with 101). Each report carries the recent log records as breadcrumbs, and no text leaves
// with a URL unredacted. Reports are sent from the client's own thread; releasing the
// guard waits at most the shutdown time-out for those still pending.
//
//   auto guard = crash::init({.dsn = std::string(build_settings::kCrashDsn)});
//   ...                        // keep `*guard` for the life of the entry function
//
// A DSN whose host is under ".invalid" starts nothing: no thread, no hook but the
// terminate handler, nothing sent.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "runtime/result.hpp"

namespace velmor::crash {

inline constexpr std::string_view kRelease = "velmor@1.0.2";
inline constexpr std::string_view kEnvironment = "vdesk-production";
inline constexpr int kPanicExitCode = 101;

struct Options {
  std::string dsn;
  // Trusted besides the system store (tests hand in the CA they made).
  std::optional<std::string> extra_ca_pem = std::nullopt;
  std::string release = std::string(kRelease);
  std::string environment = std::string(kEnvironment);
  std::chrono::milliseconds shutdown_timeout{2000};
  // A service that takes longer than this over one report loses that report.
  std::chrono::milliseconds send_timeout{30000};
  std::size_t max_breadcrumbs = 100;
};

struct Client;

class Guard {
 public:
  Guard() = default;
  // Releases the client: flushes within the shutdown time-out, then uninstalls its hooks.
  ~Guard();
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // False for the client of a reserved ".invalid" DSN, which sends nothing.
  bool sending() const;
  // Waits until every report captured so far has been sent (or given up), at most
  // `timeout`. True when nothing is left pending.
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  friend Result<Guard> init(Options options);
  void release();
  std::shared_ptr<Client> client_;
  bool installed_ = false;
};

// Starts the process's one client; an unparsable DSN, or a client already running, is an
// error. Installs the terminate handler, the task-failure hook of the runtime and the
// breadcrumb feed of the logger.
Result<Guard> init(Options options);

// Reports an exception caught at a task or callback boundary (level error). Nothing
// happens while no client sends.
void report_exception(std::exception_ptr e) noexcept;

// Adds a breadcrumb (the logger's records of info and above come here by themselves).
void add_breadcrumb(log::Level level, std::string_view category, std::string_view message) noexcept;

}  // namespace velmor::crash
