/*
 * Runs the two updater commands on a pool of two threads. A check fetches the manifest, compares
 * versions and stores a newer one under a fresh `rid`; an install looks the `rid` up, downloads
 * the package into memory, verifies it and hands the program over. The map of found updates is
 * shared under a mutex, while atomic flags carry the stop request and keep installs to one at a
 * time. Exceptions on the pool become failure replies.
 */
#include "host/updater/updater_group.h"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/channel.h"
#include "host/dispatcher.h"
#include "host/updater/fetch.h"
#include "host/updater/handover.h"
#include "host/updater/manifest.h"
#include "host/updater/minisign.h"
#include "host/updater/package.h"

namespace tolvan::host::updater {
namespace {

constexpr const char* kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* kBadStatus = "update endpoint did not respond with a successful status code";

void initCurlOnce() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next group tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to start");
  });
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// An update that a check found.
struct Found {
  std::string version;
  PackageEntry entry;
};

Json event(const char* name) {
  Json e = Json::object();
  e["event"] = name;
  return e;
}

}  // namespace

struct UpdaterGroup::Impl {
  explicit Impl(UpdaterSettings s) : settings(std::move(s)) {}

  UpdaterSettings settings;
  boost::asio::thread_pool pool{2};
  // Set by the destructor; fetches get its address, and an install reads it once more before the
  // hand-over.
  std::atomic<bool> stopping{false};
  std::atomic<bool> installing{false};
  // Guards `nextRid` and `found`, which the pool threads and the install handler both use.
  std::mutex mutex;
  std::int64_t nextRid = 1;
  std::map<std::int64_t, Found> found;

  FetchOptions fetchOptions() const {
    return FetchOptions{settings.extraCaFile, settings.connectTimeout, settings.stallTimeout, &stopping};
  }

  Json check();
  void downloadAndInstall(const Found& update, ChannelWriter& channel);
};

Json UpdaterGroup::Impl::check() {
  if (settings.disabled) return nullptr;
  const std::string& endpoint = settings.endpoint;
  if (!isHttpsUrl(endpoint)) throw CommandError(kInsecureEndpoint);

  std::string body;
  bool tooLarge = false;
  FetchHooks hooks;
  hooks.onHead = [](long status, std::optional<std::uint64_t>) { return isSuccess(status); };
  hooks.onPiece = [&](std::span<const char> piece) {
    // Tested before appending, so `body` never grows past the limit.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      tooLarge = true;
      return false;
    }
    body.append(piece.data(), piece.size());
    return true;
  };
  const FetchOutcome outcome = fetch(endpoint, "application/json", fetchOptions(), hooks);
  // The exact reasons, status and size, are reported before the general failure of the request. A
  // status of 0 is left to the `ok` test below.
  if (outcome.status != 0 && !isSuccess(outcome.status)) throw CommandError(kBadStatus);
  if (tooLarge) throw CommandError("failed to deserialize update response: the response is larger than 1 MiB");
  if (!outcome.ok) throw CommandError("error sending request for url (" + endpoint + "): " + outcome.error);
  if (outcome.status == 204) return nullptr;

  Manifest manifest = parseManifest(body);
  const std::optional<config::SemanticVersion> current = config::parseSemanticVersion(settings.currentVersion);
  if (!current) throw CommandError("the running version is not a semantic version: " + settings.currentVersion);
  // An equal version is no update. The entry is chosen after this, so a manifest that is not newer
  // needs none for this platform.
  if (compareVersions(manifest.version, *current) <= 0) return nullptr;
  PackageEntry entry = chooseEntry(manifest);

  std::int64_t rid = 0;
  {
    std::lock_guard lock(mutex);
    rid = nextRid++;
    // Stays in the map after an install, so the same `rid` can be used again.
    found[rid] = Found{manifest.versionText, std::move(entry)};
  }
  Json answer = Json::object();
  answer["rid"] = rid;
  answer["currentVersion"] = settings.currentVersion;
  answer["version"] = manifest.versionText;
  answer["date"] = manifest.pubDate ? Json(*manifest.pubDate) : Json(nullptr);
  answer["body"] = manifest.notes ? Json(*manifest.notes) : Json(nullptr);
  answer["rawJson"] = std::move(manifest.raw);
  return answer;
}

void UpdaterGroup::Impl::downloadAndInstall(const Found& update, ChannelWriter& channel) {
  const std::string& url = update.entry.url;
  if (!isHttpsUrl(url)) throw CommandError("the update package address must use https: " + url);

  std::vector<std::uint8_t> package;
  long failedStatus = 0;
  bool tooLarge = false;
  FetchHooks hooks;
  hooks.onHead = [&](long status, std::optional<std::uint64_t> length) {
    if (!isSuccess(status)) {
      failedStatus = status;
      return false;
    }
    if (length && *length > kMaxPackageBytes) {
      tooLarge = true;
      return false;
    }
    // Reserved after the limit test, so an oversized length allocates nothing.
    if (length) package.reserve(static_cast<std::size_t>(*length));
    Json started = event("Started");
    started["data"] = Json::object();
    started["data"]["contentLength"] = length ? Json(*length) : Json(nullptr);
    channel.send(std::move(started));
    return true;
  };
  hooks.onPiece = [&](std::span<const char> piece) {
    // The announced length can be missing or wrong, so the bytes received are counted as well.
    if (package.size() + piece.size() > kMaxPackageBytes) {
      tooLarge = true;
      return false;
    }
    package.insert(package.end(), piece.begin(), piece.end());
    Json progress = event("Progress");
    progress["data"] = Json::object();
    progress["data"]["chunkLength"] = piece.size();
    channel.send(std::move(progress));
    return true;
  };
  const FetchOutcome outcome = fetch(url, "application/octet-stream", fetchOptions(), hooks);
  if (failedStatus != 0)
    throw CommandError("the update package could not be downloaded: the server answered " + std::to_string(failedStatus));
  if (tooLarge)
    throw CommandError("the update package is larger than the " + std::to_string(kMaxPackageBytes) +
                       " bytes the updater accepts");
  if (!outcome.ok) throw CommandError("the update package could not be downloaded from " + url + ": " + outcome.error);
  // Means that the download is complete; the checks below can still refuse the package.
  channel.send(event("Finished"));

  // Nothing below writes anything until every check has passed.
  const std::string trustedComment = verifyMinisign(package, update.entry.signature, settings.pubkey);
  // A package signed for 0.8.1 but listed as 0.9.0 passes the signature check and stops here.
  if (!trustedCommentNamesVersion(trustedComment, update.version))
    throw CommandError("the update signature is not for version " + update.version +
                       ": its trusted comment does not name it");
  const std::vector<std::uint8_t> program = programFromPackage(std::move(package), kMaxPackageBytes);
  // Last chance to stop: the hand-over below takes no stop flag.
  if (stopping) throw CommandError("the update was stopped");
  installProgram(program, settings.installedProgram);
}

UpdaterGroup::UpdaterGroup(UpdaterSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {
  initCurlOnce();
}

UpdaterGroup::~UpdaterGroup() {
  // The flag must be set before `join`, which waits for running and queued work; otherwise a long
  // transfer would hold it up.
  impl_->stopping = true;
  impl_->pool.join();
}

void UpdaterGroup::registerWith(Dispatcher& dispatcher) {
  // The handlers keep a bare pointer, so they must not be called once the group is destroyed. Work
  // already posted is covered by the `join` in the destructor.
  Impl* impl = impl_.get();
  dispatcher.registerCommand("plugin:updater|check", [impl](CommandRequest, Reply reply) {
    boost::asio::post(impl->pool, [impl, reply = std::move(reply)] {
      try {
        reply(CommandResult::json(impl->check()));
      } catch (const std::exception& e) {
        reply(CommandResult::failure(e.what()));
      }
    });
  });

  dispatcher.registerCommand("plugin:updater|download_and_install", [impl](CommandRequest request, Reply reply) {
    auto channel = std::make_shared<ChannelWriter>(request, "onEvent");
    auto ridIt = request.args.find("rid");
    if (ridIt == request.args.end() || !ridIt->is_number_integer()) throw CommandError("missing argument `rid`");
    const std::int64_t rid = ridIt->get<std::int64_t>();
    Found update;
    {
      std::lock_guard lock(impl->mutex);
      auto it = impl->found.find(rid);
      if (it == impl->found.end()) throw CommandError("no update found by a check has the rid " + std::to_string(rid));
      // Copied, so that the lock is not held during the download.
      update = it->second;
    }
    // Sets and reads the flag in one step. It comes after the argument checks, whose throws would
    // otherwise leave it set.
    if (impl->installing.exchange(true)) throw CommandError("an update is already being installed");
    boost::asio::post(impl->pool, [impl, update = std::move(update), channel, reply = std::move(reply)] {
      CommandResult result = CommandResult::json(nullptr);
      try {
        impl->downloadAndInstall(update, *channel);
      } catch (const std::exception& e) {
        result = CommandResult::failure(e.what());
      }
      // Cleared before the reply, so a caller can start another install as soon as it has the
      // answer; the channel ends before the reply too.
      impl->installing = false;
      channel->end();
      reply(std::move(result));
    });
  });
}

}  // namespace tolvan::host::updater
