// The interface's only road to the host: named commands with one argument record.
//
// A failure arrives as HostError, whose message is the host's plain text,
// unchanged. The product implements Host over the dispatcher; tests may put a
// fake in its place where a fault must be injected.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/core/ui_loop.h"

namespace tolvan::ui {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::map<std::string, std::string>;

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Host {
 public:
  virtual ~Host() = default;

  // A command that answers JSON.
  virtual Task<Json> call(std::string key, Json args) = 0;
  // A command that answers raw bytes ("plugin:http|fetch_read_body").
  virtual Task<Bytes> callForBytes(std::string key, Json args) = 0;
  // A command whose argument is raw bytes with request headers ("plugin:fs|write_file").
  virtual Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) = 0;

  // The database address that getDb holds for this host, once an open succeeded.
  std::optional<std::string> heldDatabase;
};

}  // namespace tolvan::ui
