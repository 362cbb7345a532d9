#include "log_forwarder/log_forwarder.hpp"

#include "log/env_logger.hpp"
#include "log/glib_writer.hpp"

namespace velmor::log_forwarder {
namespace {

// Set while this thread delivers a forwarded record. The sink may log while it
// delivers (the shell does, holding its lock on the views); such a record is written
// to standard error only, so it never re-enters the delivery that is under way.
thread_local bool t_delivering = false;

const char* forwarded_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warn";
    case log::Level::Info: return "info";
    default: return nullptr;
  }
}

}  // namespace

void serialize_log_record(nlohmann::ordered_json& out, const ForwardedLogRecord& record) {
  out = nlohmann::ordered_json::object();
  out["level"] = record.level;
  out["target"] = record.target;
  out["message"] = record.message;
  out["ts_ms"] = record.ts_ms;
}

Result<SerializedEvent> serialize_log_event(std::string_view event, const ForwardedLogRecord& record) {
  try {
    nlohmann::ordered_json j;
    serialize_log_record(j, record);
    // Bytes that are not UTF-8 (a raw file name in a message) become U+FFFD rather
    // than costing the whole record.
    return SerializedEvent{std::string(event), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  } catch (const nlohmann::ordered_json::exception& e) {
    return err(e.what());
  }
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ForwardingHandle::~ForwardingHandle() { delete cell_.load(); }

bool ForwardingHandle::set(std::shared_ptr<EventSink> sink) {
  auto* fresh = new std::shared_ptr<EventSink>(std::move(sink));
  std::shared_ptr<EventSink>* expected = nullptr;
  if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

EventSink* ForwardingHandle::get() const {
  auto* p = cell_.load(std::memory_order_acquire);
  return p ? p->get() : nullptr;
}

ForwardingHandle& forwarding_app_handle() {
  // Never destroyed: records may still be logged while the process tears down.
  static ForwardingHandle* cell = new ForwardingHandle();
  return *cell;
}

ForwardingLogger::ForwardingLogger(std::unique_ptr<log::Logger> inner, const ForwardingHandle& handle)
    : inner_(std::move(inner)), handle_(handle) {}

bool ForwardingLogger::enabled(log::Level level, std::string_view target) const {
  return inner_->enabled(level, target);
}

void ForwardingLogger::log(const log::Record& record) {
  inner_->log(record);

  const char* level = forwarded_level(record.level);
  if (!level || record.target.substr(0, kTarget.size()) == kTarget) return;
  EventSink* sink = handle_.get();
  if (!sink || t_delivering) return;

  ForwardedLogRecord payload{level, std::string(record.target), std::string(record.message),
                             unix_ms(std::chrono::system_clock::now())};
  auto ev = serialize_log_event(kLogEvent, payload);
  if (!ev) return;
  DeliveryScope scope;
  try {
    sink->emit_all(ev->event, std::move(ev->body));
  } catch (...) {
    // A failed emit is dropped: logging it would only come back here.
  }
}

DeliveryScope::DeliveryScope() : outer_(t_delivering) { t_delivering = true; }
DeliveryScope::~DeliveryScope() { t_delivering = outer_; }

Status init_logging() {
  auto inner = log::EnvLogger::from_env();
  const log::Level max = inner->filter().max_level();
  if (!log::set_logger(std::make_unique<ForwardingLogger>(std::move(inner))))
    return err("a logger is already installed");
  log::set_max_level(max);
  // The libraries' records take the same way from here on.
  log::install_glib_writer();
  return {};
}

void enable_log_forwarding(std::shared_ptr<EventSink> app) {
  if (forwarding_app_handle().set(std::move(app)))
    log::info(kTarget, "[log-forwarder] frontend log forwarding enabled");
}

}  // namespace velmor::log_forwarder
