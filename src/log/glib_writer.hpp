#pragma once
// GLib's log records (GLib, GIO, GTK, libnotify, WebKit: g_log and structured logging
// alike) go through the process's logger once the writer is installed, each exactly once,
// from whatever thread logs it. A record GLib treats as fatal still ends the process the
// way GLib ends it, after its line is written.
//
// While a thread writes a GLib record, GLib counts any record that thread logs as recursed:
// it goes to GLib's own fallback output on standard error, never to the writer, and a
// g_log call there ends the process. So whatever the logger does for a GLib record that
// may call into GLib or a page (delivering a forwarded record) waits until the write is
// over: see `in_glib_writer`.
//
// Targets: "glib::<log domain>" with the domain as GLib names it ("glib::Gtk",
// "glib::GLib-GIO", "glib::libnotify"), or "glib" for a record with no domain; so the
// filter directive "glib" covers every library record, and none of them begins with the
// forwarder's own target, so they are forwarded like ours. Levels: error and critical ->
// error, warning -> warn, message and info -> info, debug -> debug (a user-defined level
// counts as info). URLs in the messages are redacted like our own (redact.hpp).
#include <string>
#include <string_view>

namespace velmor::log {

inline constexpr std::string_view kGlibTarget = "glib";

// The target of a record of GLib log domain `domain` (empty: none).
std::string glib_target(std::string_view domain);

// Makes GLib hand every record to the installed logger. Only the first call of the
// process installs (GLib allows one writer per process); true when this call did.
bool install_glib_writer();

// True on a thread while it writes a GLib record.
bool in_glib_writer();

}  // namespace velmor::log
