/*
 * Runs the Updater: check tries each configured endpoint for a newer version, download streams the
 * offered file into a temporary file beside the program, and install verifies its minisign
 * signature and then renames it over the program file. The shared fields (the kept download, the
 * busy and shut-down flags, the running download's path) are guarded by mu_, since shut_down and
 * the coroutines can run on different threads. A Transfer ties a running download's descriptor and
 * temporary file to the coroutine, so each return after it exists cleans them up. install consumes
 * the download kept for the same URL, whether it succeeds or not.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "log/log.hpp"
#include "platform/minisign.hpp"

namespace velmor::shell::plugins {

namespace {

constexpr std::string_view kTarget = "velmor::updater";
constexpr const char* kClosing = "the update cannot be downloaded: the program is closing";

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can change errno.
std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The whole header must be digits: "12 " or "-1" count as no length at all, and the byte caps
// applied while reading still hold.
std::optional<std::uint64_t> parse_length(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// Parsed without exceptions, so invalid JSON turns into a discarded value that is not an object
// and is refused here; notes and date that are missing or not strings become "", and
// current_version comes from the settings, not from the server.
Result<UpdateInfo> parse_offer(const std::string& body, const std::string& current) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return err("the update server's answer is not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateInfo u;
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !url || !signature)
    return err("the update server's answer lacks its version, url or signature");
  u.version = *version;
  u.url = *url;
  u.signature = *signature;
  u.notes = text("notes").value_or("");
  u.date = text("date").value_or("");
  u.current_version = current;
  return u;
}

Result<platform::minisign::Signature> signature_of(const std::string& text) {
  // The offer may carry the signature file itself or, as is usual, its base64.
  if (text.starts_with("untrusted comment: ")) return platform::minisign::parse_signature(text);
  return platform::minisign::parse_signature_base64(text);
}

// A temporary file beside `program`, so the final rename stays on one file system.
Result<std::pair<int, std::filesystem::path>> temp_beside(const std::filesystem::path& program) {
  // For a program at "/opt/app/velmor" the template is "/opt/app/.velmor.update-XXXXXX"; mkostemp
  // rewrites the six X's in place, which is why the buffer must be writable, and creates the file
  // exclusively with mode 0600.
  std::string templ = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return err(sys_error("the update could not be stored"));
  return std::pair{fd, std::filesystem::path(templ)};
}

// write may store fewer bytes than asked, so the loop advances by what was written and retries a
// call interrupted by a signal.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(sys_error("the update could not be stored"));
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

// The one running download. Whichever way it ends, its temporary file goes away with it
// unless it was kept for install.
struct Updater::Transfer {
  explicit Transfer(Updater& u) : self(u) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Closes a still-open descriptor, deletes the file unless keep() took it, and clears partial_
  // and downloading_ so the next download may start; the lock is needed because shut_down may
  // touch the same fields from another thread.
  ~Transfer() {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(self.mu_);
    if (!file.empty()) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    self.partial_.clear();
    self.downloading_ = false;
  }
  // False once the updater shut down: the file then goes at once.
  bool writing(int to, std::filesystem::path path) {
    // Stored before the lock and the shut-down test, so even when this returns false the
    // destructor still closes and deletes the new file.
    fd = to;
    file = std::move(path);
    std::lock_guard lock(self.mu_);
    self.partial_ = file;
    return !self.shut_down_;
  }
  // The descriptor is closed first because install reopens the file by path; when the updater shut
  // down meanwhile, file stays set so the destructor deletes it, otherwise ownership moves into
  // downloaded_.
  bool keep(std::string url) {
    ::close(fd);
    fd = -1;
    std::lock_guard lock(self.mu_);
    if (self.shut_down_) return false;
    self.downloaded_ = Download{std::move(url), std::move(file)};
    file.clear();
    return true;
  }

  Updater& self;
  int fd = -1;
  std::filesystem::path file;
};

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Updater::~Updater() { shut_down(); }

// discard_download takes mu_ itself, so it must run before the lock here, as std::mutex cannot be
// locked twice by one thread; a running download then sees shut_down_ in writing() or keep() and
// leaves nothing behind.
void Updater::shut_down() {
  discard_download();
  std::lock_guard lock(mu_);
  shut_down_ = true;
  std::error_code ec;
  if (!partial_.empty()) std::filesystem::remove(partial_, ec);
}

// Removal errors land in the error_code, so a file already gone does not throw.
void Updater::discard_download() {
  std::lock_guard lock(mu_);
  if (downloaded_) {
    std::error_code ec;
    std::filesystem::remove(downloaded_->file, ec);
    downloaded_.reset();
  }
}

// The configured version is parsed before any network work, so a bad one fails at once. A URL
// refused by the rules, a network error, a non-2xx status, an oversized or unreadable body moves
// on to the next endpoint, but an answer that parses badly ends the whole check with its error.
rt::Task<Result<std::optional<UpdateInfo>>> Updater::check(rt::Executor ex) {
  const auto current = parse_version(settings_.current_version);
  if (!current) co_return err("the current version is not a semantic version");
  if (settings_.endpoints.empty()) co_return err("no update endpoint is configured");
  std::string last_error;
  for (const std::string& templ : settings_.endpoints) {
    const std::string url =
        fill_endpoint(templ, settings_.target, settings_.arch, settings_.current_version);
    if (Status ok = check_update_url(url, settings_.allow_loopback_http); !ok) {
      last_error = ok.error();
      continue;
    }
    net::HttpClient client(ex, settings_.http);
    auto response = co_await client.get(url);
    if (!response) {
      last_error = "the update server could not be reached: " + response.error();
      log::warn(kTarget, "[updater] endpoint failed, trying the next one");
      continue;
    }
    const std::uint16_t status = response->status();
    if (status == 204) co_return std::optional<UpdateInfo>{};
    if (status < 200 || status > 299) {
      last_error = "the update server answered " + net::status_text(status);
      continue;
    }
    // 1u << 20 is 1,048,576 bytes; the declared length refuses a huge answer before reading it,
    // and the real size is checked again after reading because the header may be absent or wrong.
    if (auto length = parse_length(response->header("Content-Length")); length && *length > (1u << 20)) {
      last_error = "the update server's answer is too large";
      continue;
    }
    auto body = co_await response->read_all();
    if (!body) {
      last_error = "the update server's answer could not be read: " + body.error();
      continue;
    }
    if (body->size() > (1u << 20)) {
      last_error = "the update server's answer is too large";
      continue;
    }
    auto offer = parse_offer(*body, settings_.current_version);
    if (!offer) co_return std::move(offer).take_error();
    const auto offered = parse_version(offer->version);
    if (!offered) co_return err("the offered version is not a semantic version: " + offer->version);
    // Equal or older counts as nothing to offer: offered 1.2.0-rc.1 against current 1.2.0 compares
    // to -1, so the answer is none.
    if (compare_versions(*offered, *current) <= 0) co_return std::optional<UpdateInfo>{};
    co_return std::optional<UpdateInfo>(std::move(*offer));
  }
  // Reached only when every endpoint failed, and each failing path sets last_error, so this is the
  // last endpoint's reason.
  co_return err(last_error);
}

rt::Task<Status> Updater::download(rt::Executor ex, UpdateInfo update, ProgressFn progress) {
  if (!program_known()) co_return err("the update cannot be downloaded: the program file is unknown");
  // One lock both tests and claims the busy flag: when idle and not shut down, busy and closing
  // read false and downloading_ becomes true; when busy it stays true, and when closing it is left
  // alone.
  bool busy = false, closing = false;
  {
    std::lock_guard lock(mu_);
    busy = downloading_;
    closing = shut_down_;
    downloading_ = downloading_ || !closing;
  }
  if (closing) co_return err(kClosing);
  // This return comes before the Transfer exists on purpose: its destructor would clear
  // downloading_ and partial_ belonging to the download that is still running.
  if (busy) co_return err("the update cannot be downloaded: an update is already being downloaded");
  Transfer transfer(*this);
  // The earlier kept download goes first, so a download that then fails leaves none for install().
  discard_download();
  // The URL came from the server's offer, so the same https rule is applied to it here.
  if (Status ok = check_update_url(update.url, settings_.allow_loopback_http); !ok) co_return ok;
  net::HttpClient client(ex, settings_.http);
  // A redirect is not followed, so the file comes from the host the offer named.
  auto response = co_await client.get(update.url);
  if (!response) co_return err("the update could not be downloaded: " + response.error());
  if (response->status() != 200)
    co_return err("the update could not be downloaded: the server answered " + net::status_text(response->status()));
  const auto length = parse_length(response->header("Content-Length"));
  // An early refusal from the declared length; the running total below enforces max_bytes (512 MiB
  // by default) when the header is missing or false.
  if (length && *length > settings_.max_bytes) co_return err("the update is larger than allowed");

  auto temp = temp_beside(settings_.program);
  if (!temp) co_return std::move(temp).take_error();
  if (!transfer.writing(temp->first, temp->second)) co_return err(kClosing);

  if (progress) progress({DownloadEvent::Kind::Started, length, 0});
  std::uint64_t total = 0;
  for (;;) {
    auto piece = co_await response->next_chunk();
    if (!piece) co_return err("the update could not be downloaded: " + piece.error());
    // An empty piece ends the body.
    if (piece->empty()) break;
    total += piece->size();
    if (total > settings_.max_bytes) co_return err("the update is larger than allowed");
    if (Status w = write_all(transfer.fd, *piece); !w) co_return w;
    if (progress) progress({DownloadEvent::Kind::Progress, length, piece->size()});
  }
  // Only checked when the server declared a length: 900 bytes against a declared 1000 is refused,
  // as is any other mismatch.
  if (length && total != *length) co_return err("the update could not be downloaded: it ended early");
  // The data must be on disk before keep() hands the file to install, whose rename would otherwise
  // be able to expose a partly written program.
  if (::fsync(transfer.fd) != 0) co_return err(sys_error("the update could not be stored"));
  if (!transfer.keep(update.url)) co_return err(kClosing);
  if (progress) progress({DownloadEvent::Kind::Finished, length, 0});
  co_return Status{};
}

// The swap empties downloaded_ under the lock, so each kept download is used by one install at
// most; a kept file for another URL is deleted rather than installed.
Status Updater::install(const UpdateInfo& update) {
  if (!program_known()) return err("the update cannot be installed: the program file is unknown");
  std::optional<Download> download;
  {
    std::lock_guard lock(mu_);
    download.swap(downloaded_);
  }
  if (!download || download->url != update.url) {
    if (download) {
      std::error_code ec;
      std::filesystem::remove(download->file, ec);
    }
    return err("the update has not been downloaded");
  }
  const std::filesystem::path file = download->file;
  // Every refusal happens before the rename or when the rename itself fails, so the program file
  // is untouched and only the downloaded file is deleted.
  auto refuse = [&](const std::string& why) -> Status {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    log::warn(kTarget, "[updater] install refused: " + why);
    return err("the update was not installed: " + why);
  };

  // The public key is read only here, so a bad configured key shows up only after a download has
  // finished.
  auto key = platform::minisign::parse_public_key_base64(settings_.pubkey);
  if (!key) return refuse("the configured public key is unusable: " + key.error());
  if (update.signature.empty()) return refuse("the update has no signature");
  auto sig = signature_of(update.signature);
  if (!sig) return refuse(sig.error());
  if (Status ok = platform::minisign::verify_file(*key, *sig, file, settings_.max_bytes); !ok)
    return refuse(ok.error());

  // The new file takes the old one's mode, so the program stays executable.
  struct stat st {};
  // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type:
  // 0100755 becomes 0755. 0755 is used when the program file cannot be stat'ed, since the
  // temporary file was created 0600.
  const mode_t mode = ::stat(settings_.program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // O_NOFOLLOW makes the open fail if the temporary path is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse(sys_error("the update could not be opened"));
  const bool synced = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return refuse(sys_error("the update could not be prepared"));
  // rename replaces the program in one step only within one file system, which is why the download
  // was stored beside it.
  if (::rename(file.c_str(), settings_.program.c_str()) != 0) return refuse(sys_error("the program file could not be replaced"));
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the
  // rename has already happened.
  const int dir = ::open(settings_.program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  log::info(kTarget, "[updater] installed version " + update.version);
  return {};
}

// The URL and signature stay out of this JSON; the page refers to the offer by its resource id
// instead.
nlohmann::json update_json(const UpdateInfo& u) {
  return {{"version", u.version}, {"currentVersion", u.current_version}, {"notes", u.notes}, {"date", u.date}};
}

}  // namespace velmor::shell::plugins
