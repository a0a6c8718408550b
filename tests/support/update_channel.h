// Test support for the update channel: throwaway minisign keys made with Debian's
// minisign tool (a real peer, not our own code), an update server over TLS on
// loopback, and the host options that point the updater at them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_test_server.h"

namespace tolvan::testing {

using ByteString = std::vector<std::uint8_t>;

std::string base64(std::string_view bytes);
std::string base64(const ByteString& bytes);

// The trusted comment that binds a package to `version`, in the form the README's
// release steps use.
std::string versionComment(std::string_view version);

// A key pair made with `minisign -G -W` in a temp folder of its own.
class MinisignKey {
 public:
  MinisignKey();
  // Base64 of the public-key file: the form of the compiled-in key.
  std::string publicKey() const;
  // Base64 of the signature file that `minisign -S` writes for `data` (prehashed;
  // legacy with `-l`), with `trustedComment`.
  std::string sign(const ByteString& data, const std::string& trustedComment, bool legacy = false) const;

 private:
  TempDir dir_;
};

// A real program for this target (the bytes of /bin/true), as an update carries it.
ByteString sampleProgram();
// A ZIP archive holding `entries` (name -> content), stored in this order.
ByteString zipArchive(const std::vector<std::pair<std::string, ByteString>>& entries);

// Serves the manifest at /tolvan/update.json and packages at /packages/<name>.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();

  std::string endpoint() const;
  std::string packageUrl(std::string_view name) const;

  void setManifest(int status, std::string body, std::chrono::milliseconds delay = {});
  void setPackage(std::string name, ByteString bytes, std::chrono::milliseconds delay = {});
  // How many requests reached `target` ("/tolvan/update.json", "/packages/<name>").
  int requests(const std::string& target) const;
  // The Accept header of the last request to `target`.
  std::string lastAccept(const std::string& target) const;

 private:
  struct Served {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  mutable std::mutex mutex_;
  std::map<std::string, Served> served_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> accept_;
  std::unique_ptr<TlsTestServer> server_;
};

// A form-2 manifest offering `version` with one package.
std::string manifestFor(std::string_view version, std::string_view url, std::string_view signature,
                        std::string_view notes = "");

// The host options of an updater that asks `server`, trusts the test CA, checks
// signatures with `key` and installs over `installed`.
TestHost::OptionsTweak pointUpdaterAt(const UpdateServer& server, const MinisignKey& key,
                                      std::filesystem::path installed);

}  // namespace tolvan::testing
