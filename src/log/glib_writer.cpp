#include "log/glib_writer.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "log/log.hpp"
#include "log/redact.hpp"

namespace velmor::log {
namespace {

std::atomic<bool> g_installed{false};
thread_local int t_writing = 0;

// The levels GLib makes fatal in every domain (G_DEBUG=fatal-warnings or fatal-criticals),
// as they stood at install. GLib offers no way to read them but to set them, so they are
// read once; nothing in this program changes them later.
std::atomic<unsigned> g_always_fatal{G_LOG_FATAL_MASK};

Level level_of(unsigned flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  if (flags & G_LOG_LEVEL_DEBUG) return Level::Debug;
  return Level::Info;
}

std::string_view text_of(const GLogField& field) {
  if (!field.value) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(field.length));
}

// Used only when the logger itself failed (out of memory): the record still reaches
// standard error rather than vanishing.
void write_raw(std::string_view domain, std::string_view message) {
  for (std::string_view part : {domain, std::string_view(": "), message, std::string_view("\n")}) {
    while (!part.empty()) {
      ssize_t n = ::write(STDERR_FILENO, part.data(), part.size());
      if (n <= 0) return;
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
}

// What GLib does after a fatal record: a trap for a debugger (which ends the process when
// none is attached), a plain abort for a record that recursed, and exit status 1 in a
// GLib test subprocess.
void end_as_glib_does(bool breakpoint) {
  if (g_test_subprocess()) _exit(1);
  if (breakpoint)
    G_BREAKPOINT();
  else
    g_abort();
}

GLogWriterOutput write_record(GLogLevelFlags level_flags, const GLogField* fields, gsize n_fields, gpointer) {
  // Read as bits: a user-defined level lies outside the enumeration's range.
  unsigned flags = 0;
  static_assert(sizeof flags == sizeof level_flags);
  std::memcpy(&flags, &level_flags, sizeof flags);
  std::string_view message, domain;
  bool old_api = false;
  for (gsize i = 0; i < n_fields; ++i) {
    const char* key = fields[i].key;
    if (!key) continue;
    if (std::strcmp(key, "MESSAGE") == 0)
      message = text_of(fields[i]);
    else if (std::strcmp(key, "GLIB_DOMAIN") == 0)
      domain = text_of(fields[i]);
    else if (std::strcmp(key, "GLIB_OLD_LOG_API") == 0)
      old_api = true;
  }
  // GLib ends the process itself after an error, and after any fatal g_log record once
  // this returns; a structured record that is fatal by flag or by the always-fatal levels
  // is left to the writer.
  const bool fatal = (flags & G_LOG_FLAG_FATAL) || (!old_api && (flags & g_always_fatal.load()));
  ++t_writing;
  try {
    write(level_of(flags), glib_target(domain), redact_urls(message));
    if (Logger* l = logger(); l && fatal) l->flush();
  } catch (...) {
    write_raw(domain, message);
  }
  --t_writing;
  if (fatal) end_as_glib_does(!(flags & G_LOG_FLAG_RECURSION));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_target(std::string_view domain) {
  std::string target(kGlibTarget);
  if (!domain.empty()) {
    target += "::";
    target += domain;
  }
  return target;
}

bool in_glib_writer() { return t_writing > 0; }

bool install_glib_writer() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  const GLogLevelFlags always_fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(always_fatal);
  g_always_fatal.store(always_fatal);
  g_log_set_writer_func(write_record, nullptr, nullptr);
  return true;
}

}  // namespace velmor::log
