/*
 * Turns a stored outbox row into the client message it replays, using the request id "outbox-"
 * followed by the row id. Delete rows become DeleteFile and put rows become PutFile, while any
 * other op gives none. Text content is made into valid UTF-8 by replacing each broken sequence
 * with one U+FFFD. Base64 rows encode their blob. outbox_row_text serializes the result, sending
 * base64 puts straight to serialize_base64_put with the raw bytes.
 */
#include "sync/outbox_replay.hpp"

#include <utility>

#include "mirror/base64.hpp"
#include "runtime/utf8.hpp"

namespace velmor::sync {

namespace {

// Bytes of the longest start of a well-formed sequence at p (at least 1), so that each
// broken sequence becomes one replacement character.
std::size_t invalid_run(const unsigned char* p, const unsigned char* e) {
  const unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  // C0, C1, F5 and above, and stray continuation bytes fall to the final branch and count as a
  // single byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // These narrowed ranges for the second byte reject overlong forms, surrogates and code points
    // above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // Counts the lead byte plus each fitting continuation, and stops at the first wrong byte or at
  // the end. For E2 82 41 the count is 2, so one U+FFFD is emitted and 'A' is read next.
  for (std::size_t k = 0; k < need && p + n < e; ++k, ++n) {
    const unsigned char b = p[n];
    const bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  return n;
}

std::string utf8_lossy(const store::Bytes& in) {
  std::string out;
  out.reserve(in.size());
  const unsigned char* p = in.data();
  const unsigned char* e = p + in.size();
  while (p < e) {
    // A nonzero length is copied through unchanged, and zero is taken as a broken sequence.
    const std::size_t len = utf8_sequence_length(p, e);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      out.append("\xEF\xBF\xBD");
      p += invalid_run(p, e);
    }
  }
  return out;
}

}  // namespace

std::optional<ClientMessage> outbox_row_message(const store::OutboxRow& row) {
  // Row 42 gives "outbox-42". The base64 path in outbox_row_text builds the same form and must
  // stay matched to it.
  std::string request_id = "outbox-" + std::to_string(row.id);
  if (row.op == store::kOutboxDelete) return DeleteFile{std::move(request_id), row.path, row.expected_hash};
  if (row.op != store::kOutboxPut) return std::nullopt;
  PutFile put{std::move(request_id), row.path, {}, Encoding::Utf8, row.expected_hash};
  // Any encoding other than "base64" is treated as text.
  if (row.encoding == "base64") {
    put.encoding = Encoding::Base64;
    // A row without a blob replays as empty content.
    if (row.content_blob) {
      const auto& blob = *row.content_blob;
      put.content = mirror::base64_encode({reinterpret_cast<const char*>(blob.data()), blob.size()});
    }
  } else if (row.content_blob) {
    put.content = utf8_lossy(*row.content_blob);
  }
  return put;
}

std::optional<Result<std::string>> outbox_row_text(const store::OutboxRow& row, std::string buffer) {
  if (row.op == store::kOutboxPut && row.encoding == "base64") {
    // A missing blob becomes an empty view, so an empty file is sent.
    const std::string_view bytes =
        row.content_blob ? std::string_view(reinterpret_cast<const char*>(row.content_blob->data()), row.content_blob->size())
                         : std::string_view();
    return serialize_base64_put("outbox-" + std::to_string(row.id), row.path, bytes, row.expected_hash,
                                std::move(buffer));
  }
  auto m = outbox_row_message(row);
  if (!m) return std::nullopt;
  return serialize_client_message(*m, std::move(buffer));
}

}  // namespace velmor::sync
