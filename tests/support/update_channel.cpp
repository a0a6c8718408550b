/*
 * Drives the minisign tool and libzip to make signed update packages, and answers an updater's
 * requests from tables held in memory. A test signs package bytes with a key, passes the signature
 * and the package URL to the manifest builder, and stores manifest and package in the server under
 * their paths. The options callback then hands the server's endpoint and the public key to a host.
 * Test code and the server's connection threads share these tables, so each access takes the one
 * mutex.
 */
#include "tests/support/update_channel.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/support/test_ca.h"

extern char** environ;

namespace tolvan::testing {
namespace {

// Runs a program with `args` (the first is its name, looked up in PATH), its output
// thrown away; throws when it fails.
void runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(args[0] + " could not be started (is it installed? scripts/setup)");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& file, const ByteString& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::string base64(std::string_view bytes) {
  // Each started group of three bytes becomes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
  // not in the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64(const ByteString& bytes) {
  return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string versionComment(std::string_view version) {
  return "timestamp:1700000000\tfile:tolvan\tversion:" + std::string(version);
}

MinisignKey::MinisignKey() {
  // -W leaves the secret key without a password, so neither this call nor sign() waits for one;
  // standard input is /dev/null and could not supply it.
  runTool({"minisign", "-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s", (dir_.path() / "key.sec").string()});
}

std::string MinisignKey::publicKey() const { return base64(readFile(dir_.path() / "key.pub")); }

std::string MinisignKey::sign(const ByteString& data, const std::string& trustedComment, bool legacy) const {
  // Each call reuses these two file names, so calls on the same key must not overlap, although the
  // method is const.
  const std::filesystem::path file = dir_.path() / "package";
  const std::filesystem::path sig = dir_.path() / "package.minisig";
  writeFile(file, data);
  std::vector<std::string> args = {"minisign", "-S"};
  if (legacy) args.push_back("-l");
  for (std::string a : {std::string("-s"), (dir_.path() / "key.sec").string(), std::string("-m"), file.string(),
                        std::string("-x"), sig.string(), std::string("-t"), trustedComment})
    args.push_back(std::move(a));
  runTool(args);
  return base64(readFile(sig));
}

ByteString sampleProgram() {
  const std::string bytes = readFile("/bin/true");
  return ByteString(bytes.begin(), bytes.end());
}

ByteString zipArchive(const std::vector<std::pair<std::string, ByteString>>& entries) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot make a ZIP archive");
  for (const auto& [name, content] : entries) {
    // The final 0 leaves ownership with the caller: libzip reads the bytes only when zip_close()
    // writes the archive, so the entries must stay alive and unchanged until then. A repeated name
    // replaces the earlier entry instead of failing.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name + " to a ZIP archive");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write a ZIP archive");
  const std::string bytes = readFile(file);
  return ByteString(bytes.begin(), bytes.end());
}

UpdateServer::UpdateServer() {
  server_ = std::make_unique<TlsTestServer>([this](const TestRequest& request) {
    TestResponse response;
    // The lock covers counting, lookup and copying the answer. The delay is only handed back, so a
    // slow answer does not hold up the test's setters. Counting comes before the lookup, so
    // requests answered with 404 count too.
    std::lock_guard lock(mutex_);
    ++requests_[request.target];
    auto accept = request.headers.find("accept");
    accept_[request.target] = accept == request.headers.end() ? "" : accept->second;
    auto it = served_.find(request.target);
    if (it == served_.end()) {
      response.status = 404;
      return response;
    }
    response.status = it->second.status;
    response.body = it->second.body;
    response.delay = it->second.delay;
    return response;
  });
}

// Stops the server while the mutex and the maps still exist, since its threads use them through
// the captured this until they are joined.
UpdateServer::~UpdateServer() { server_.reset(); }

std::string UpdateServer::endpoint() const { return server_->baseUrl() + "/tolvan/update.json"; }

std::string UpdateServer::packageUrl(std::string_view name) const {
  return server_->baseUrl() + "/packages/" + std::string(name);
}

void UpdateServer::setManifest(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  served_["/tolvan/update.json"] = Served{status, std::move(body), delay};
}

void UpdateServer::setPackage(std::string name, ByteString bytes, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  served_["/packages/" + name] = Served{200, std::string(bytes.begin(), bytes.end()), delay};
}

int UpdateServer::requests(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(target);
  return it == requests_.end() ? 0 : it->second;
}

// Gives an empty string both for a target never requested and for a last request without the
// header.
std::string UpdateServer::lastAccept(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = accept_.find(target);
  return it == accept_.end() ? "" : it->second;
}

std::string manifestFor(std::string_view version, std::string_view url, std::string_view signature,
                        std::string_view notes) {
  // Every inner pair starts with a string, so the library builds an object, and ordered_json keeps
  // the keys in this order. dump() escapes quotes and line breaks in the notes.
  nlohmann::ordered_json m = {{"version", version}, {"notes", notes}, {"pub_date", "2025-04-01T10:00:00Z"},
                              {"url", url},         {"signature", signature}};
  return m.dump();
}

TestHost::OptionsTweak pointUpdaterAt(const UpdateServer& server, const MinisignKey& key,
                                      std::filesystem::path installed) {
  // Endpoint and key are read now and captured by value, so the callback does not refer to either
  // object later; the server still has to be running when the updater asks it.
  return [endpoint = server.endpoint(), pubkey = key.publicKey(), installed = std::move(installed)](host::HostOptions& o) {
    o.extraCaFile = testCa().caCertFile;
    o.updater.endpoint = endpoint;
    o.updater.pubkey = pubkey;
    o.updater.installedProgram = installed;
  };
}

}  // namespace tolvan::testing
