/*
 * Takes crash-report envelopes over TLS from a FakeDataPlane and stores each one parsed. An
 * envelope body is one JSON header line followed by items, each a JSON header line and then a
 * payload. The payload is either exactly `length` bytes or, without a length, the next line. The
 * route handler parses each POST, appends it to the shared list under `mu` and wakes every waiter
 * on `cv`. `wait_for` blocks on that same condition variable, and the destructor sets `closing` so
 * that a handler held by `silent` can return.
 */
#include "fake_crash_service/fake_crash_service.hpp"

#include <condition_variable>
#include <mutex>

#include "fake_data_plane/fake_data_plane.hpp"

namespace velmor::testing::fake {

// Only the first item of type "event" counts: if its payload is not valid JSON the result is null,
// and later event items are never tried.
nlohmann::json Envelope::event() const {
  for (const Item& i : items) {
    if (i.header.is_object() && i.header.value("type", "") == "event") {
      auto j = nlohmann::json::parse(i.payload, nullptr, false);
      return j.is_discarded() ? nlohmann::json() : j;
    }
  }
  return nullptr;
}

Envelope parse_envelope(std::string body) {
  Envelope e;
  e.raw = std::move(body);
  std::string_view rest = e.raw;
  // Takes the text up to the next newline and consumes it together with that newline; with no
  // newline left it returns the whole rest and leaves `rest` empty, so "a\nb" yields "a" and then
  // "b".
  auto line = [&rest]() {
    std::size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return l;
  };
  // Parses with exceptions off; anything unparsable becomes null, which the `is_object` checks
  // below reject.
  auto json_of = [](std::string_view s) {
    auto j = nlohmann::json::parse(s, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  };
  e.header = json_of(line());
  bool ok = e.header.is_object();
  // Parsing stops at the first bad item; the items gathered so far are kept and `well_formed`
  // stays false.
  while (ok && !rest.empty()) {
    Envelope::Item item;
    item.header = json_of(line());
    if (!item.header.is_object()) {
      ok = false;
      break;
    }
    // With a length the payload is exactly n raw bytes and may contain newlines: {"length":3}
    // before "a\nb\nX" takes "a\nb", skips one newline and leaves "X" for the next item header.
    if (item.header.contains("length")) {
      if (!item.header["length"].is_number_unsigned()) {
        ok = false;
        break;
      }
      auto n = item.header["length"].get<std::size_t>();
      // A declared length beyond the remaining bytes marks the envelope malformed; the payload is
      // not cut short to fit.
      if (n > rest.size()) {
        ok = false;
        break;
      }
      item.payload = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
      if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    } else {
      item.payload = std::string(line());
    }
    e.items.push_back(std::move(item));
  }
  e.well_formed = ok;
  return e;
}

struct FakeCrashService::State {
  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Envelope> envelopes;
  bool closing = false;
  // Last, so that its thread is joined while the members above still exist.
  FakeDataPlane server{FakeDataPlane::Options{.tls = true}};
};

FakeCrashService::FakeCrashService() : FakeCrashService(Options{}) {}

// The handler captures the raw State pointer, which keeps its address for the object's life. With
// the default project the route is "/api/42/envelope/".
FakeCrashService::FakeCrashService(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  State* st = state_.get();
  st->server.route("POST", "/api/" + st->options.project_id + "/envelope/", [st](const RecordedRequest& req) {
    Envelope e = parse_envelope(req.body);
    e.path = req.path();
    e.auth = req.header("X-Sentry-Auth");
    e.content_type = req.header("Content-Type");
    // The body is parsed before the lock is taken, so the mutex only guards the append and the
    // notify.
    std::unique_lock lk(st->mu);
    st->envelopes.push_back(std::move(e));
    st->cv.notify_all();
    // Silent: hold the answer (and the server's one thread) until the fake goes away.
    if (st->options.silent) st->cv.wait(lk, [st] { return st->closing; });
    return Reply::json(200, R"({"id":"0"})");
  });
}

// `closing` is set under the lock so that a silent handler waiting in `cv.wait` sees it and sends
// its 200 before State and its server are torn down.
FakeCrashService::~FakeCrashService() {
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

std::string FakeCrashService::dsn() const {
  return "https://" + state_->options.public_key + "@127.0.0.1:" + std::to_string(state_->server.port()) + "/" +
         state_->options.project_id;
}

const std::string& FakeCrashService::ca_pem() const { return state_->server.ca_pem(); }

// Returns a copy taken under the lock, so the caller can read it while more envelopes keep
// arriving.
std::vector<Envelope> FakeCrashService::envelopes() const {
  std::lock_guard lk(state_->mu);
  return state_->envelopes;
}

// The predicate is checked before any waiting, so this returns true at once when n have already
// arrived and false only when the timeout passes first.
bool FakeCrashService::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->envelopes.size() >= n; });
}

}  // namespace velmor::testing::fake
