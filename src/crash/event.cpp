/*
 * Builds crash reports. fill_os_context gathers OS details into an EventContext, and new_event_id
 * and describe_exception supply an event's id and exception fields. make_envelope turns an Event
 * plus its context into three newline-terminated JSON lines: the envelope header with id and send
 * time, the item header giving the payload's byte length, then the event itself. Breadcrumb
 * messages and exception text pass through redact_urls first, and every dump replaces invalid
 * UTF-8 instead of throwing.
 */
#include "crash/event.hpp"

#include <cxxabi.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "log/redact.hpp"

namespace velmor::crash {

namespace {

using Json = nlohmann::ordered_json;

// Any level other than Error, Warn or Info is reported as "debug".
std::string_view level_text(log::Level l) {
  switch (l) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warning";
    case log::Level::Info: return "info";
    default: return "debug";
  }
}

double unix_seconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Truncates to whole microseconds before dividing, so a time 1.5 s after the epoch becomes 1.5.
  return static_cast<double>(duration_cast<microseconds>(t.time_since_epoch()).count()) / 1e6;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Only whole seconds in UTC are written; gmtime_r fills a local tm, so concurrent callers share
  // no static buffer.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // A four-digit year gives 20 characters plus the terminator, well within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence free as the deleter; on any failure status is
  // non-zero and the raw name is returned.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Text from outside may be any bytes; the envelope must stay valid JSON.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Returns the value of the first line that starts with the key followed directly by '=', so
// VERSION_ID="12" yields 12; no match or empty text yields an empty string.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      // Only one pair of matching outer quotes is stripped; a lone or mismatched quote stays, and
      // nothing inside is unescaped.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // The last line may lack a newline; it has been checked, so stop.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

void fill_os_context(EventContext& ctx) {
  std::string text;
  // The first file that opens wins; if neither opens, the text stays empty and both fields come
  // out empty.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    break;
  }
  ctx.os_name = os_release_value(text, "NAME");
  ctx.os_version = os_release_value(text, "VERSION_ID");
  struct utsname u{};
  if (uname(&u) == 0) {
    // The kernel's name is only a fallback for a missing os-release NAME; "Linux" is the last
    // fallback when uname fails too.
    if (ctx.os_name.empty()) ctx.os_name = u.sysname;
    ctx.kernel_version = u.release;
    ctx.arch = u.machine;
  }
  if (ctx.os_name.empty()) ctx.os_name = "Linux";
}

std::string new_event_id() {
  // One generator per thread, seeded once, so no lock is needed; two 64-bit draws printed as 16
  // zero-padded hex digits each give 32 digits.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return buf;
}

ExceptionInfo describe_exception(std::exception_ptr e) {
  ExceptionInfo info;
  try {
    // Rethrowing is the only way to inspect an exception_ptr; a null one skips the throw and keeps
    // "unknown exception".
    if (e) std::rethrow_exception(e);
    info.type = "unknown exception";
  } catch (const std::exception& ex) {
    info.type = demangle(typeid(ex).name());
    info.value = ex.what();
  } catch (...) {
    // For a non-std type the runtime still reports the active exception's type, so a thrown int is
    // named "int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.type = t ? demangle(t->name()) : "unknown exception";
  }
  return info;
}

std::string make_envelope(const Event& ev, const EventContext& ctx) {
  Json crumbs = Json::array();
  for (const Breadcrumb& b : ev.breadcrumbs) {
    crumbs.push_back(Json{{"timestamp", unix_seconds(b.at)},
                          {"type", "default"},
                          {"category", b.category},
                          {"level", level_text(b.level)},
                          {"message", log::redact_urls(b.message)}});
  }
  Json os{{"type", "os"}, {"name", ctx.os_name}};
  if (!ctx.os_version.empty()) os["version"] = ctx.os_version;
  if (!ctx.kernel_version.empty()) os["kernel_version"] = ctx.kernel_version;
  Json contexts{{"os", os}};
  if (!ctx.arch.empty()) contexts["device"] = Json{{"type", "device"}, {"arch", ctx.arch}};

  Json exception{{"type", ev.exception.type},
                 {"value", log::redact_urls(ev.exception.value)},
                 {"mechanism", Json{{"type", ev.exception.mechanism}, {"handled", ev.exception.handled}}}};
  Json event{{"event_id", ev.event_id},
             {"timestamp", unix_seconds(ev.at)},
             {"platform", "native"},
             {"level", ev.fatal ? "fatal" : "error"},
             {"release", ctx.release},
             {"environment", ctx.environment},
             {"sdk", Json{{"name", "velmor.crash"}, {"version", "1.0.2"}}},
             {"exception", Json{{"values", Json::array({exception})}}},
             {"breadcrumbs", Json{{"values", crumbs}}},
             {"contexts", contexts}};
  // The payload is dumped first because the item header must carry its exact byte length.
  std::string payload = dump(event);
  // sent_at is the event's own time, not the moment of sending.
  std::string out = dump(Json{{"event_id", ev.event_id}, {"sent_at", rfc3339(ev.at)}});
  out += '\n';
  out += dump(Json{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}});
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace velmor::crash
