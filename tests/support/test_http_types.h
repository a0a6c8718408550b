// The request and answer records of the HTTPS test servers on loopback.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::testing {

struct TestRequest { std::string method; std::string target; std::map<std::string, std::string> headers; /* lower-case names */ std::string body; };
struct TestResponse {
  int status = 200; std::vector<std::pair<std::string, std::string>> headers; std::string body;
  enum class Fault { None, DropBeforeResponse, DropMidBody } fault = Fault::None;
  std::chrono::milliseconds delay{0};   // wait before answering
};

}  // namespace tolvan::testing
