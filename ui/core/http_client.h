// The interface's HTTP client: one request over the host's HTTP commands.
//
// httpRequest forms the request (header names in lower case; the body as the
// caller's bytes, and for a text body the caller gives its content type), sends
// "plugin:http|fetch" and "plugin:http|fetch_send", and reads the whole body with
// "plugin:http|fetch_read_body", piece by piece, until the end byte. Responses with
// the status 101, 103, 204, 205 or 304 have no body: nothing is read and `hasBody`
// is false (the host's body resource is released at once).
//
// Failures are HostError: the host's text unchanged (a refused address, a request
// that could not be carried out, a failed read), or "response body too large" when
// the body passes `maxBodyBytes`. When a read fails or the body is too large,
// "plugin:http|fetch_cancel_body" releases the body before the failure goes on.
// Any status is a response, not a failure; callers judge it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/host.h"

namespace tolvan::ui {

struct HttpResponse {
  int status = 0;
  std::string statusText;
  std::string url;  // the final address, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  bool hasBody = false;
};

Task<HttpResponse> httpRequest(Host& host, std::string method, std::string url,
                               std::vector<std::pair<std::string, std::string>> headers, std::optional<Bytes> body,
                               std::size_t maxBodyBytes = SIZE_MAX);

// True for the statuses whose responses carry no body (101, 103, 204, 205, 304).
bool isNullBodyStatus(int status);

// The body as UTF-8 text: a leading byte-order mark is dropped and every malformed
// sequence becomes U+FFFD. Empty when there is no body.
std::string bodyText(const HttpResponse& response);

// The body text parsed as JSON. Throws Json::parse_error when there is no body or
// the text is not JSON.
Json bodyJson(const HttpResponse& response);

}  // namespace tolvan::ui
