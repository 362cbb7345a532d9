// The URL Standard's own conformance data: every case, with its base when it
// has one, and every host of its IDNA data.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace velmor::url {
namespace {

// Cases this copy of the data expects otherwise than the current standard.
const std::map<std::string, std::string> kKnownDifferences = {
    {"non-special:opaque  ?hi",
     "the data predates the rule that a space before \"?\" in an opaque path is kept as %20"},
    {"non-special:opaque  #hi",
     "the data predates the rule that a space before \"#\" in an opaque path is kept as %20"},
};

// Holds the ten string fields the conformance data can list for a parsed URL, named as the data's
// keys so each can be compared by key.
struct Parts {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

// Builds the fields the way the data spells them: protocol gains its ":", an absent port gives "",
// and host adds ":port" only when a port is present, so host "a.b" with port 8080 gives host
// "a.b:8080" and hostname "a.b"; a query or fragment that is absent or empty gives "" rather than
// a bare "?" or "#".
Parts parts_of(const Url& u) {
  Parts p;
  p.href = u.href();
  p.protocol = u.scheme() + ":";
  p.username = u.username();
  p.password = u.password();
  p.hostname = u.host().value_or("");
  p.port = u.port() ? std::to_string(*u.port()) : "";
  p.host = p.hostname + (u.port() ? ":" + p.port : "");
  p.pathname = u.path();
  p.search = u.query() && !u.query()->empty() ? "?" + *u.query() : "";
  p.hash = u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : "";
  return p;
}

// Reads the whole file as bytes and parses it as JSON; a malformed file makes nlohmann's parse
// throw, which fails the calling test.
nlohmann::json load(const char* file = VELMOR_URL_TESTDATA) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(Wpt, EveryCaseHasItsOutcome) {
  const auto data = load();
  ASSERT_TRUE(data.is_array()) << VELMOR_URL_TESTDATA;
  std::size_t cases = 0;
  for (const auto& t : data) {
    // Entries that are not objects are skipped and not counted.
    if (!t.is_object()) continue;
    ++cases;
    const std::string input = t["input"];
    // A listed case is still parsed, but its expectations are not asserted; it must instead still
    // differ from the data, so a listed case that starts to match is reported.
    const bool listed = kKnownDifferences.count(input) > 0;
    std::optional<Url> base;
    if (t["base"].is_string()) {
      auto b = parse(t["base"].get<std::string>());
      // A base that does not parse is accepted only when the case itself expects failure, and the
      // input is then not parsed at all.
      if (!b) {
        EXPECT_TRUE(t.value("failure", false)) << "base of " << input << ": " << b.error();
        continue;
      }
      base = *b;
    }
    auto r = parse(input, base ? &*base : nullptr);
    const std::string where = "input " + nlohmann::json(input).dump() +
                              (base ? " base " + t["base"].dump() : "");
    // Computed for every case, listed or not, so that a listed case can be checked against it at
    // the end.
    bool matches;
    if (t.value("failure", false)) {
      matches = !r.ok();
      if (!listed) {
        EXPECT_FALSE(r.ok()) << where << " gave " << r->href();
      }
    } else {
      matches = r.ok();
      if (!listed) {
        EXPECT_TRUE(r.ok()) << where << ": " << r.error();
      }
      if (r.ok()) {
        const Parts p = parts_of(*r);
        const std::pair<const char*, const std::string*> fields[] = {
            {"href", &p.href},         {"protocol", &p.protocol}, {"username", &p.username},
            {"password", &p.password}, {"host", &p.host},         {"hostname", &p.hostname},
            {"port", &p.port},         {"pathname", &p.pathname}, {"search", &p.search},
            {"hash", &p.hash}};
        for (const auto& [key, got] : fields) {
          // Only the fields the case lists are compared.
          if (!t.contains(key)) continue;
          matches = matches && *got == t[key].get<std::string>();
          if (!listed) {
            EXPECT_EQ(*got, t[key].get<std::string>()) << key << " of " << where;
          }
        }
      }
    }
    if (listed) {
      EXPECT_FALSE(matches) << where << " now matches: drop it from the list";
    }
  }
  // A floor on the case count catches a truncated or wrong data file that would otherwise pass
  // with few checks.
  EXPECT_GT(cases, 800u) << "test data incomplete";
}

// What the parser accepts, its serialisation gives back unchanged.
TEST(Wpt, SerialisationReadsBackTheSame) {
  for (const auto& t : load()) {
    if (!t.is_object()) continue;
    std::optional<Url> base;
    if (t["base"].is_string()) {
      auto b = parse(t["base"].get<std::string>());
      if (!b) continue;
      base = *b;
    }
    auto r = parse(t["input"].get<std::string>(), base ? &*base : nullptr);
    if (!r) continue;
    // The href is parsed with no base, so it must carry every part of the URL on its own to
    // compare equal.
    auto again = parse(r->href());
    ASSERT_TRUE(again.ok()) << r->href() << ": " << again.error();
    EXPECT_EQ(*again, *r) << r->href() << " reads back as " << again->href();
  }
}

// Each host as the parser reads it in https://<host>/x: its ASCII form, or a failure.
TEST(Wpt, EveryHostOfTheIdnaDataHasItsAsciiForm) {
  const auto data = load(VELMOR_URL_TOASCII);
  ASSERT_TRUE(data.is_array() && !data.empty()) << VELMOR_URL_TOASCII;
  for (const auto& t : data) {
    if (!t.is_object()) continue;
    const std::string input = t["input"];
    const std::string where = "host " + nlohmann::json(input).dump();
    auto r = parse("https://" + input + "/x");
    // A null output means the host must make the whole parse fail.
    if (t["output"].is_null()) {
      EXPECT_FALSE(r.ok()) << where << " gave " << r->href();
      continue;
    }
    if (!r.ok()) {
      ADD_FAILURE() << where << ": " << r.error();
      continue;
    }
    const std::string output = t["output"];
    const Parts p = parts_of(*r);
    EXPECT_EQ(p.host, output) << where;
    EXPECT_EQ(p.hostname, output) << where;
    EXPECT_EQ(p.pathname, "/x") << where;
    EXPECT_EQ(p.href, "https://" + output + "/x") << where;
  }
}

}  // namespace
}  // namespace velmor::url
