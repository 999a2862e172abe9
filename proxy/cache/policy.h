// What may be stored and what may be answered from the store: the request
// side (a GET the client lets us answer, and its If-Modified-Since) and the
// response side (only what may be shared and whose end is known). Pure
// functions of the heads, the settings and the time, so the table tests and
// the fuzzer drive them without a connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "http/head.h"

namespace velmor::proxy::cache {

// Whether a request may be answered from the store: a GET without
// Authorization whose client did not ask for a fresh copy (Pragma:
// no-cache, Cache-Control no-cache, no-store or max-age=0).
bool may_answer(const http::RequestHead& request);

// The If-Modified-Since date of a request, when it has one that parses.
std::optional<std::time_t> if_modified_since(const http::RequestHead& request, std::time_t now);

enum class Verdict {
  store,
  not_get,            // only a GET's answer is stored
  status,             // anything but 200
  transfer_encoding,  // the stored answer could not declare it
  content_encoding,
  no_length,          // no single Content-Length, or 0
  too_large,
  not_shared,         // no-store, private, no-cache, Set-Cookie, Vary
  authorization,      // asked with Authorization, or answered WWW-Authenticate
  expired,            // an expiry that passed, is too near, or does not parse
  query_no_expiry,    // a URL with '?' and no expiry
  group,              // the user's group may not store
  url,                // a URL the index could not hold
};

// The settings of the store decision (from the configuration).
struct StorePolicy {
  int strict = 0;                 // 1 queries without expiry, 2 authenticated, 4 ignore expiry headers
  std::uint64_t max_bytes = 0;    // 0: no limit
  bool group_may_store = true;
};

struct Decision {
  Verdict verdict = Verdict::store;
  std::uint64_t length = 0;              // the Content-Length
  std::optional<std::time_t> expires{};  // an explicit expiry
  int file_type = 0;
};

Decision decide_store(const http::RequestHead& request, std::string_view url, const http::ResponseHead& response,
                      const StorePolicy& policy, std::time_t now);

// Whether an answer to this request makes the stored copy of its URL stale
// (a changing method that succeeded).
bool invalidates(const http::RequestHead& request, const http::ResponseHead& response);

}  // namespace velmor::proxy::cache
