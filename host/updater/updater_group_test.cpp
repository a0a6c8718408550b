// The updater group through the real dispatcher, against an update server over
// TLS on loopback, with packages signed by Debian's minisign.
#include "host/updater/updater_group.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/config/app_config.h"
#include "host/host_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host.h"
#include "tests/support/update_channel.h"

namespace tolvan::host::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvan::testing::ByteString;
using tolvan::testing::manifestFor;
using tolvan::testing::MinisignKey;
using tolvan::testing::TestHost;
using tolvan::testing::UpdateServer;
using tolvan::testing::versionComment;

ByteString fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return ByteString((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The answer of a call, or its failure text.
struct Outcome {
  bool ok = false;
  ui::Json value;
  std::string error;
};

// Turns a HostError into an Outcome, so that a test can look at a refusal as a value; other
// exceptions pass through.
ui::Task<Outcome> callCommand(ui::Host& host, std::string key) {
  Outcome out;
  try {
    ui::Json args = ui::Json::object();
    out.value = co_await host.call(std::move(key), std::move(args));
    out.ok = true;
  } catch (const ui::HostError& e) {
    out.error = e.what();
  }
  co_return out;
}

// Calls the install command with a channel. `messages` is written to while the call runs, so it
// must live until the task is done; messages that came before a failure stay in it.
ui::Task<Outcome> install(ui::Host& host, ui::Json rid, std::vector<ui::Json>* messages) {
  Outcome out;
  try {
    ui::Json args = {{"rid", rid}};
    std::function<void(const ui::Json&)> collect = [messages](const ui::Json& m) { messages->push_back(m); };
    std::string key = "plugin:updater|download_and_install";
    std::string field = "onEvent";
    out.value = co_await host.callWithChannel(std::move(key), std::move(args), std::move(field), std::move(collect));
    out.ok = true;
  } catch (const ui::HostError& e) {
    out.error = e.what();
  }
  co_return out;
}

// A key, an update server, and a host whose updater asks it and installs over a
// program of its own in a temp folder.
class UpdaterTest : public ::testing::Test {
 protected:
  // The host is not made here: `tweak` is virtual, and a call from this constructor would not
  // reach an override.
  UpdaterTest() {
    std::filesystem::create_directories(installDir());
    writeBytes(installed(), "the running version");
    ::chmod(installed().c_str(), 0755);
  }

  std::filesystem::path installDir() const { return temp.path() / "opt" / "tolvan"; }
  std::filesystem::path installed() const { return installDir() / "tolvan"; }

  // Made on first use and then kept, so that checks and installs of one test share the found
  // updates and their rids.
  TestHost& host() {
    if (!host_) host_ = std::make_unique<TestHost>(std::filesystem::path{}, tweak());
    return *host_;
  }
  virtual TestHost::OptionsTweak tweak() { return tolvan::testing::pointUpdaterAt(server, key, installed()); }

  Outcome check() { return host().run(callCommand(host().host(), "plugin:updater|check")); }

  // Offers `version` with `package` signed as given, checks, and installs.
  Outcome offerAndInstall(const std::string& version, const ByteString& package, const std::string& signature,
                          std::vector<ui::Json>* messages = nullptr) {
    // The server is filled before the check, since the check reads the manifest and the install
    // then fetches the package.
    server.setPackage("tolvan", package);
    server.setManifest(200, manifestFor(version, server.packageUrl("tolvan"), signature));
    Outcome found = check();
    EXPECT_TRUE(found.ok) << found.error;
    // With no update to install, the caller gets the answer of the check itself.
    if (!found.ok || !found.value.is_object()) return found;
    std::vector<ui::Json> own;
    return host().run(install(host().host(), found.value["rid"], messages ? messages : &own));
  }

  // Nothing but the installed program is in its folder, and it is as it was.
  void expectUntouched() {
    EXPECT_EQ(fileBytes(installed()), ByteString(std::string_view("the running version").begin(),
                                                  std::string_view("the running version").end()));
    // Counted as well as compared: a temporary file or folder left by a refused install would make
    // it two.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(installDir())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << "something was left beside the installed program";
  }

  // Members are destroyed in reverse order, so the host goes first and its updater threads end
  // while the server, the key and the temp folder still exist.
  tolvan::testing::TempDir temp;
  MinisignKey key;
  UpdateServer server;
  std::unique_ptr<TestHost> host_;
};

// ---- check -------------------------------------------------------------------------

TEST_F(UpdaterTest, ACheckAsksForJsonAndAnswersTheFoundUpdate) {
  // Form 2, with a field the updater does not know and an address nothing is fetched from: a check
  // stores the entry and downloads no package.
  server.setManifest(200, R"({"version":"0.8.1","notes":"Faster <b>tills</b>\nand more","pub_date":"2025-04-01T10:00:00+02:00",
    "url":"https://example.invalid/p","signature":"c2ln","extra":[1,2]})");
  Outcome found = check();
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(server.lastAccept("/tolvan/update.json"), "application/json");
  EXPECT_TRUE(found.value["rid"].is_number_integer());
  EXPECT_EQ(found.value["currentVersion"], "0.8.0");
  EXPECT_EQ(found.value["version"], "0.8.1");
  // The date comes back as served, with its offset and not converted to UTC.
  EXPECT_EQ(found.value["date"], "2025-04-01T10:00:00+02:00");
  EXPECT_EQ(found.value["body"], "Faster <b>tills</b>\nand more");
  // Unknown fields survive in `rawJson`, which holds the whole record.
  EXPECT_EQ(found.value["rawJson"]["extra"], ui::Json::array({1, 2}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : found.value.items()) keys.push_back(k);
  // The order of the keys is compared too; it is the order in which `check` sets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
}

TEST_F(UpdaterTest, OnlyAVersionAboveTheRunningOneIsOffered) {
  // The empty body would not parse as a manifest, so a null answer shows that 204 is handled
  // before the parsing.
  server.setManifest(204, "");
  Outcome none = check();
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null()) << "204 offers nothing";

  // The running version is 0.8.0. Fields compare as numbers from the left, so 0.1.12 is below it
  // by its minor version; a pre-release of 0.8.0 is below it as well, while build metadata ranks
  // above none, which makes 0.8.0+build.7 an offer.
  const struct {
    const char* version;
    bool offered;
  } cases[] = {
      {"0.8.0", false}, {"0.7.9", false}, {"0.8.0-rc.2", false}, {"0.1.12", false},
      {"0.8.1", true},  {"0.9.0", true},  {"0.9.0-rc.1", true},  {"0.8.0+build.7", true},
  };
  for (const auto& c : cases) {
    server.setManifest(200, manifestFor(c.version, "https://example.invalid/p", "c2ln"));
    Outcome out = check();
    ASSERT_TRUE(out.ok) << c.version << ": " << out.error;
    EXPECT_EQ(!out.value.is_null(), c.offered) << c.version;
  }
}

// Shows the choice by its effect: the request counters of three packages tell which address an
// install asked for.
TEST_F(UpdaterTest, FormOneChoosesThisPlatformsEntry) {
  const auto platforms = [](ui::Json entries) {
    return ui::Json{{"version", "0.9.0"}, {"platforms", std::move(entries)}}.dump();
  };
  const auto entry = [&](const char* name) {
    return ui::Json{{"url", server.packageUrl(name)}, {"signature", "c2ln"}};
  };
  const ui::Json windows = entry("windows");

  // The entry chosen is the one an install downloads (and then refuses: these
  // packages are not signed).
  const auto downloadedAfter = [&](const std::string& manifest) {
    // The counters grow over the whole test, so each call takes its own starting point.
    std::map<std::string, int> before;
    for (const char* name : {"windows", "plain", "binary"}) before[name] = server.requests("/packages/" + std::string(name));
    server.setManifest(200, manifest);
    Outcome found = check();
    EXPECT_TRUE(found.ok) << found.error;
    std::vector<ui::Json> messages;
    // The result is not looked at: the one-byte packages are not signed, so the install fails
    // after the download.
    host().run(install(host().host(), found.value["rid"], &messages));
    std::vector<std::string> asked;
    for (const char* name : {"windows", "plain", "binary"})
      if (server.requests("/packages/" + std::string(name)) > before[name]) asked.push_back(name);
    return asked;
  };
  for (const char* name : {"windows", "plain", "binary"}) server.setPackage(name, {'x'});
  // The Windows entry stands first and is passed over, as the keys decide and not the order in the
  // manifest.
  EXPECT_EQ(downloadedAfter(platforms({{"windows-x86_64", windows}, {"linux-x86_64", entry("plain")}})),
            std::vector<std::string>{"plain"});
  // Both keys fit; the one with the installer kind wins although it is listed second.
  EXPECT_EQ(downloadedAfter(platforms({{"linux-x86_64", entry("plain")}, {"linux-x86_64-binary", entry("binary")}})),
            std::vector<std::string>{"binary"});

  server.setManifest(200, platforms({{"windows-x86_64-nsis", windows}, {"windows-x86_64", windows}}));
  Outcome none = check();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error,
            "none of the platforms linux-x86_64-binary, linux-x86_64 was found in the response's `platforms` object");
  // Under neither key but not newer: simply no update.
  server.setManifest(200, ui::Json{{"version", "0.8.0"}, {"platforms", {{"windows-x86_64", windows}}}}.dump());
  // `check` compares versions before it chooses an entry, so a missing platform does not matter
  // for a version that is not newer.
  Outcome older = check();
  EXPECT_TRUE(older.ok && older.value.is_null()) << older.error;
}

TEST_F(UpdaterTest, ABrokenManifestOrStatusFailsTheCheckWithItsText) {
  const struct {
    int status;
    std::string body;
    std::string error;  // the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {200, R"({"version":"0.9.0","signature":"c2ln"})", "the `url` field was not set on the updater response"},
      {200, R"({"version":"0.9.0","url":"https://example.invalid/p"})",
       "the `signature` field was not set on the updater response"},
      {200, R"({"version":"0.9.0","pub_date":"2025-02-30T10:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: "},
      {200, R"({"version":"0.9.0","pub_date":"2025-04-01 10:00","url":"u","signature":"s"})",
       "invalid value for `pub_date`: "},
      {200, "<html>not json</html>", "failed to deserialize update response: "},
      {200, R"({"notes":"no version"})", "failed to deserialize update response: "},
      {200, R"({"version":"nine","url":"u","signature":"s"})", "failed to deserialize update response: "},
      {500, "oops", "update endpoint did not respond with a successful status code"},
      {404, "", "update endpoint did not respond with a successful status code"},
  };
  for (const auto& c : cases) {
    server.setManifest(c.status, c.body);
    Outcome out = check();
    EXPECT_FALSE(out.ok) << c.body;
    // The reason after ": " is not fixed by the table, so just the part before it is compared, and
    // something must follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(out.error, StartsWith(c.error)) << c.body;
      EXPECT_GT(out.error.size(), c.error.size()) << "a reason follows: " << c.body;
    } else {
      EXPECT_EQ(out.error, c.error) << c.body;
    }
  }
}

TEST(UpdaterEndpointTest, APlainHttpEndpointIsRefusedBeforeAnyRequest) {
  // A listening socket that would see the connection if one were made.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one; `getsockname` below reads which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/tolvan/update.json";

  TestHost t({}, [&](HostOptions& o) { o.updater.endpoint = endpoint; });
  Outcome out = t.run(callCommand(t.host(), "plugin:updater|check"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "The configured updater endpoint must use a secure protocol like `https`.");
  // The kernel completes a connection to a listening socket without `accept`, so one that was made
  // would be waiting here. The socket does not block, so `accept` fails at once when there is
  // none.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection was made";
  ::close(listener);
}

TEST_F(UpdaterTest, AServerWhoseCertificateIsNotTrustedFailsTheCheck) {
  server.setManifest(200, manifestFor("0.9.0", "https://example.invalid/p", "c2ln"));
  TestHost untrusting({}, [&](HostOptions& o) {
    // The usual settings are applied first and the CA file cleared after them, so the server's
    // certificate has nothing to vouch for it.
    tolvan::testing::pointUpdaterAt(server, key, installed())(o);
    o.extraCaFile.clear();
  });
  Outcome out = untrusting.run(callCommand(untrusting.host(), "plugin:updater|check"));
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.error, StartsWith("error sending request for url (" + server.endpoint() + "): "));
}

TEST(UpdaterConfigTest, TheCompiledInChannelIsOneHttpsEndpointWithAMinisignKey) {
  const config::ApplicationContext context = config::buildAppContext({});
  const ui::Json& updater = context.configuration.plugins.at("updater");
  // The exact list of keys is compared, in order, so an added or renamed field fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_THAT(updater["endpoints"][0].get<std::string>(), StartsWith("https://"));
  EXPECT_THAT(updater["endpoints"][0].get<std::string>(), ::testing::EndsWith("/tolvan/update.json"));
  // 152 is a multiple of four, as the strict Base64 decoder requires.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"], (ui::Json{{"installMode", "passive"}}));
}

// The host's updater reads its endpoint, key and version from the record it is
// given, and only tests' overrides take their place.
TEST(UpdaterConfigTest, TheHostsUpdaterReadsTheConfigurationRecord) {
  config::AppConfiguration record = config::compiledConfiguration();
  record.version = "1.2.3";
  record.plugins["updater"]["endpoints"] = ui::Json::array({"https://example.test/u.json"});
  record.plugins["updater"]["pubkey"] = "a-key";
  HostOptions options;
  UpdaterSettings s = updaterSettingsFor(options, record);
  EXPECT_EQ(s.endpoint, "https://example.test/u.json");
  EXPECT_EQ(s.pubkey, "a-key");
  EXPECT_EQ(s.currentVersion, "1.2.3");

  // Overrides replace the endpoint and key while the record still holds its own values, so this
  // shows which of the two wins.
  options.updater.endpoint = "https://127.0.0.1:1/u.json";
  options.updater.pubkey = "test-key";
  s = updaterSettingsFor(options, record);
  EXPECT_EQ(s.endpoint, "https://127.0.0.1:1/u.json");
  EXPECT_EQ(s.pubkey, "test-key");

  // The compiled-in record is the one buildAppContext puts in the context.
  const config::ApplicationContext context = config::buildAppContext({});
  EXPECT_EQ(context.configuration.plugins, config::compiledConfiguration().plugins);
  EXPECT_EQ(context.configuration.security.assetScope, config::compiledConfiguration().security.assetScope);
  // Without the updater record there is nothing to read, and fresh options hold no override in its
  // place; this must throw and not give empty settings.
  record.plugins.erase("updater");
  EXPECT_THROW(updaterSettingsFor(HostOptions{}, record), std::runtime_error);
}

// ---- download and install ------------------------------------------------------------

TEST_F(UpdaterTest, AGoodPrehashedSignatureInstallsWithProgressOnTheChannel) {
  const ByteString program = tolvan::testing::sampleProgram();
  std::vector<ui::Json> messages;
  Outcome out = offerAndInstall("0.8.1", program, key.sign(program, versionComment("0.8.1")), &messages);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(server.lastAccept("/packages/tolvan"), "application/octet-stream");

  EXPECT_EQ(fileBytes(installed()), program);
  struct stat st {};
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  // The new file must be executable like the old one, whose mode the fixture set to 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(installDir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "the temporary folder is gone";

  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), (ui::Json{{"event", "Started"}, {"data", {{"contentLength", program.size()}}}}));
  EXPECT_EQ(messages.back(), (ui::Json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Skips the first and last message. How the download is cut into pieces is not fixed, so the
  // sizes are added up instead of the messages counted.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    received += messages[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, program.size());

  // The update is still held, so that an install whose restart failed can be
  // tried again: it downloads and installs once more.
  std::vector<ui::Json> again;
  // The one check of this test handed out rid 1, the first number of a new group.
  Outcome twice = host().run(install(host().host(), 1, &again));
  EXPECT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(server.requests("/packages/tolvan"), 2);
  EXPECT_EQ(fileBytes(installed()), program);
}

TEST_F(UpdaterTest, AGoodLegacySignatureAndAZipHoldingTheProgramInstallToo) {
  const ByteString program = tolvan::testing::sampleProgram();
  Outcome legacy = offerAndInstall("0.8.1", program, key.sign(program, versionComment("0.8.1"), /*legacy=*/true));
  ASSERT_TRUE(legacy.ok) << legacy.error;
  EXPECT_EQ(fileBytes(installed()), program);

  // The old text is put back, as the same program is installed again and would otherwise match
  // even if nothing were written.
  writeBytes(installed(), "the running version");
  const ByteString readme = {'r', 'e', 'a', 'd', ' ', 'm', 'e'};
  // The program comes last: README is shorter than an ELF header and "docs/" is a folder, so both
  // are passed over.
  const ByteString archive = tolvan::testing::zipArchive({{"README", readme}, {"docs/", {}}, {"bin/tolvan", program}});
  // The signature covers the archive, not the program inside. 0.8.2 is offered because the host
  // still runs as 0.8.0, whatever was installed.
  Outcome zipped = offerAndInstall("0.8.2", archive, key.sign(archive, versionComment("0.8.2")));
  ASSERT_TRUE(zipped.ok) << zipped.error;
  EXPECT_EQ(fileBytes(installed()), program);
}

TEST_F(UpdaterTest, APackageThatFailsVerificationInstallsNothing) {
  const ByteString program = tolvan::testing::sampleProgram();
  MinisignKey otherKey;
  ByteString tampered = program;
  // One flipped bit leaves the length the same, so the signature is what must notice it.
  tampered[tampered.size() / 2] ^= 0x01;

  // The trusted comment changed after signing: the signature file's third line.
  const auto withComment = [&](const std::string& signature, const std::string& comment) {
    std::string file;
    {
      std::vector<std::uint8_t> raw(signature.size());
      // EVP_DecodeBlock counts padding as zero bytes; they are cut off below, or they would end up
      // in the new file text.
      const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    static_cast<int>(signature.size()));
      file.assign(raw.begin(), raw.begin() + n);
      while (!file.empty() && file.back() == '\0') file.pop_back();
    }
    // The line end in the search text matters: "untrusted comment: " in the first line also
    // contains "trusted comment: ". Adding 1 steps over the line end.
    const std::size_t start = file.find("\ntrusted comment: ") + 1;
    const std::size_t end = file.find('\n', start);
    // The two signature lines stay as they were. The package signature still holds, and the global
    // one no longer fits the text.
    file.replace(start, end - start, "trusted comment: " + comment);
    return tolvan::testing::base64(file);
  };
  const std::string good = key.sign(program, versionComment("0.8.1"));

  // The checks run in a fixed order, and each case is built to pass those before the one it aims
  // at. The older package has a good signature and comment but names 0.8.1 where 0.9.0 is offered;
  // the last two are signed correctly, so the package kind is what refuses them.
  const struct {
    const char* what;
    std::string version;
    ByteString served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key's signature", "0.8.1", program, otherKey.sign(program, versionComment("0.8.1")), "another key"},
      {"a tampered package", "0.8.1", tampered, good, "does not verify"},
      {"a tampered trusted comment", "0.8.1", program, withComment(good, versionComment("0.8.1") + "\tx:1"),
       "trusted comment does not verify"},
      {"an older version's signed package offered as newer", "0.9.0", program, good,
       "the update signature is not for version 0.9.0"},
      {"a signature that is not Base64", "0.8.1", program, "not base64!", "not valid Base64"},
      {"a signed package that is no program", "0.8.1", ByteString{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'},
       key.sign(ByteString{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, versionComment("0.8.1")),
       "invalid updater binary format"},
      {"a signed archive without a program", "0.8.1", tolvan::testing::zipArchive({{"README", {'x'}}}),
       key.sign(tolvan::testing::zipArchive({{"README", {'x'}}}), versionComment("0.8.1")), "holds no program"},
  };
  // A failed install must give up the `installing` flag, or the next case would be refused with
  // another text.
  for (const auto& c : cases) {
    std::vector<ui::Json> messages;
    Outcome out = offerAndInstall(c.version, c.served, c.signature, &messages);
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_THAT(out.error, HasSubstr(c.error)) << c.what;
    // The download itself completed before the check refused it.
    ASSERT_FALSE(messages.empty()) << c.what;
    // Finished as the last message shows that the download was complete and the refusal came from
    // the checks.
    EXPECT_EQ(messages.back(), (ui::Json{{"event", "Finished"}})) << c.what;
    expectUntouched();
  }
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenFailsWithAClearText) {
  const ByteString program = tolvan::testing::sampleProgram();
  Outcome out;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; a folder of the kernel's does.
    TestHost t({}, [&](HostOptions& o) {
      // The parent of this path is /sys, where even root cannot create a file.
      tolvan::testing::pointUpdaterAt(server, key, "/sys/tolvan")(o);
    });
    server.setPackage("tolvan", program);
    server.setManifest(200, manifestFor("0.8.1", server.packageUrl("tolvan"), key.sign(program, versionComment("0.8.1"))));
    Outcome found = t.run(callCommand(t.host(), "plugin:updater|check"));
    ASSERT_TRUE(found.ok) << found.error;
    std::vector<ui::Json> messages;
    out = t.run(install(t.host(), found.value["rid"], &messages));
    EXPECT_THAT(out.error, HasSubstr("the folder /sys is not writable"));
  } else {
    ::chmod(installDir().c_str(), 0555);
    // The mode is put back right after the install, before the checks, so the temp folder can be
    // removed again.
    out = offerAndInstall("0.8.1", program, key.sign(program, versionComment("0.8.1")));
    ::chmod(installDir().c_str(), 0755);
    EXPECT_EQ(out.error, "cannot install the update: the folder " + installDir().string() +
                             " is not writable (Permission denied)");
    expectUntouched();
  }
  EXPECT_FALSE(out.ok);
}

TEST_F(UpdaterTest, AFailedDownloadOrAnUnknownUpdateInstallsNothing) {
  const ByteString program = tolvan::testing::sampleProgram();
  // No package is stored under "missing", so the check succeeds and the download gets a 404.
  server.setManifest(200, manifestFor("0.8.1", server.packageUrl("missing"), key.sign(program, versionComment("0.8.1"))));
  Outcome found = check();
  ASSERT_TRUE(found.ok) << found.error;
  std::vector<ui::Json> messages;
  Outcome out = host().run(install(host().host(), found.value["rid"], &messages));
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.error, HasSubstr("the server answered 404"));
  // The status is refused before Started is sent, so the channel stays empty.
  EXPECT_TRUE(messages.empty()) << "nothing started";

  // No check handed out 999, so this is refused in the lookup, before anything is downloaded.
  Outcome unknown = host().run(install(host().host(), 999, &messages));
  EXPECT_FALSE(unknown.ok);

  // A package address that is not https is not fetched at all.
  server.setManifest(200, manifestFor("0.8.1", "http://127.0.0.1:1/p", key.sign(program, versionComment("0.8.1"))));
  Outcome plain = check();
  // The check does not look at the package address; https is required when the install begins.
  ASSERT_TRUE(plain.ok) << plain.error;
  Outcome refused = host().run(install(host().host(), plain.value["rid"], &messages));
  EXPECT_THAT(refused.error, HasSubstr("must use https"));
  expectUntouched();
}

}  // namespace
}  // namespace tolvan::host::updater
