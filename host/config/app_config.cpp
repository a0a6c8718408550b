/*
 * Builds the application's compiled-in configuration and the context made from it: package
 * details, page files, command policy and window icon. appConfiguration fills a fresh record on
 * each call; buildAppContext puts one into a context, while compiledConfiguration keeps a single
 * shared one. The context can be built on a thread with a chosen stack size, and a failure there
 * is carried back and thrown in the calling thread. Version parsing and the reading of the
 * updater's settings check their input before using it.
 */
#include "host/config/app_config.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/config/csp.h"

namespace tolvan::host::config::embedded {
// Generated at build time from the product icon (see cmake/window.cmake).
struct File {
  std::string_view name;
  std::string_view data;
};
// A const at namespace scope is private to its source file unless declared extern, so the
// generated definitions need extern as well.
extern const File kWindowIcon[];
extern const std::size_t kWindowIconCount;
}  // namespace tolvan::host::config::embedded

namespace tolvan::host::config {
namespace {

// The updater's settings: its one endpoint, the minisign public key that release
// packages are signed with, and the install mode. Read through the record only.
constexpr std::string_view kUpdaterEndpoint = "https://updates.quenmar.com/tolvan/update.json";
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODIwQkJBREM5MzNEMDdDNwpSV1RIQnoyVDNMb0xndVlxRUxleld2MS9lc1F5QW5aVkg0bTA3SXBTaDRNUFl4OWpEaHROYVlNOAo=";
constexpr std::string_view kUpdaterInstallMode = "passive";

// The label must stay kMainWindowLabel, because ApplicationContext::mainWindow finds the window by
// it and throws when none carries it.
WindowConfig mainWindowConfig() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = "Tolvan";
  w.width = 1280;
  w.height = 800;
  w.minWidth = 1024;
  w.minHeight = 700;
  return w;
}

AppConfiguration appConfiguration() {
  AppConfiguration c;
  c.productName = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(mainWindowConfig());
  c.security.contentSecurityPolicy = std::string(kContentSecurityPolicy);
  c.security.assetScope = {"$APPDATA/product-images/*"};
  c.build.frontendDist = "../dist";
  c.build.devUrl = "http://localhost:1420/";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.license = "LicenseRef-Tolvan-EULA";
  c.bundle.licenseFile = "../LICENSE";
  // The settings of the command groups: the updater's alone.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdaterEndpoint)});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["windows"] = nlohmann::ordered_json::object({{"installMode", std::string(kUpdaterInstallMode)}});
  c.plugins["updater"] = std::move(updater);
  return c;
}

// Nine digits at most, so the largest value, 999,999,999, fits a 32-bit unsigned. "0" is accepted
// and "01" is not. `out` is left alone on failure.
bool parseNumber(std::string_view text, unsigned& out) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool validIdentifiers(std::string_view text) {
  if (text.empty()) return false;
  // Characters since the last dot. "rc.1" passes; "rc..1" fails at the second dot with run at 0,
  // and "rc." fails at the end for the same reason.
  std::size_t run = 0;
  for (char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

// Lives on the stack of runContextThread, which joins the thread before reading it, so no lock is
// needed. An empty `result` means that the build threw, with the reason in `error`.
struct ThreadJob {
  const std::function<ApplicationContext()>* build;
  std::optional<ApplicationContext> result;
  std::string error;
};

// An exception that left a thread's start function would end the program, so it is kept as text
// for the calling thread to throw.
void* contextThreadBody(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

// The build part is cut off first because it may contain a "-" of its own: "1.2.3-rc.1+b-5" gives
// build "b-5", then pre "rc.1", then the numbers 1, 2 and 3.
std::optional<SemanticVersion> parseSemanticVersion(std::string_view text) {
  SemanticVersion v;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!validIdentifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!validIdentifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!parseNumber(text.substr(0, first), v.major) || !parseNumber(text.substr(first + 1, second - first - 1), v.minor) ||
      !parseNumber(text.substr(second + 1), v.patch))
    return std::nullopt;
  return v;
}

// Four bytes for each pixel, so a 32 x 32 icon needs 4,096. The returned span points at the
// compiled-in bytes and copies nothing.
WindowIcon defaultWindowIcon() {
  constexpr std::size_t kBytes = std::size_t{kWindowIconSize} * kWindowIconSize * 4;
  if (embedded::kWindowIconCount != 1 || embedded::kWindowIcon[0].data.size() != kBytes)
    throw std::runtime_error("the compiled-in window icon is not 32 x 32 RGBA pixels");
  std::string_view data = embedded::kWindowIcon[0].data;
  return {kWindowIconSize, kWindowIconSize,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())};
}

// The reference points into this context's window list, so it must not outlive the context or a
// change to that list.
const WindowConfig& ApplicationContext::mainWindow() const {
  for (const WindowConfig& w : configuration.windows)
    if (w.label == kMainWindowLabel) return w;
  throw std::logic_error("no window labelled main is configured");
}

// `assets` is a view that the context keeps without owning, so the table behind it must outlive
// the context.
ApplicationContext buildAppContext(std::span<const Asset> assets) {
  ApplicationContext context;
  context.configuration = appConfiguration();
  context.assets = assets;
  std::optional<SemanticVersion> version = parseSemanticVersion(kVersion);
  if (!version) throw std::runtime_error("the compiled-in version is not a semantic version");
  context.package = {"Tolvan", *version, "you", "Tolvan - an offline-first point of sale for WooCommerce", "tolvan"};
  context.commandPolicy = &commandPolicy();
  context.defaultWindowIcon = defaultWindowIcon();
  return context;
}

// Made on the first call, which the language protects against several threads arriving at once;
// later calls give the same record.
const AppConfiguration& compiledConfiguration() {
  static const AppConfiguration record = appConfiguration();
  return record;
}

UpdaterChannel updaterChannel(const AppConfiguration& configuration) {
  auto it = configuration.plugins.find("updater");
  // The order matters: each test makes the next one valid, since reading a missing key of a const
  // JSON object is not allowed. Exactly one endpoint is accepted.
  const bool wellFormed = it != configuration.plugins.end() && it->second.is_object() &&
                          it->second.contains("endpoints") && it->second["endpoints"].is_array() &&
                          it->second["endpoints"].size() == 1 && it->second["endpoints"][0].is_string() &&
                          it->second.contains("pubkey") && it->second["pubkey"].is_string();
  if (!wellFormed) throw std::runtime_error("the configuration holds no updater endpoint and public key");
  return {it->second["endpoints"][0].get<std::string>(), it->second["pubkey"].get<std::string>()};
}

// Runs `build` on a new thread and blocks until it ends, so `build` and the job may stay on the
// caller's stack. The size in the failure text is in whole MiB: 8,388,608 bytes reads "8MiB".
ApplicationContext runContextThread(const std::function<ApplicationContext()>& build, std::size_t stackBytes) {
  const std::string failure = "unable to create thread with " + std::to_string(stackBytes / (1024 * 1024)) + "MiB stack: ";
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) throw std::runtime_error(failure + std::strerror(err));
  int err = pthread_attr_setstacksize(&attr, stackBytes);
  ThreadJob job{&build, std::nullopt, {}};
  pthread_t thread{};
  // A refused stack size skips the creation, and both failures meet in one check after the
  // attributes are destroyed. These calls return the error number instead of setting errno.
  if (err == 0) err = pthread_create(&thread, &attr, contextThreadBody, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::runtime_error(failure + std::strerror(err));
  // The name is set before the join, after which the thread handle is no longer valid.
  pthread_setname_np(thread, "app-context");  // at most 15 characters
  pthread_join(thread, nullptr);
  if (!job.result)
    throw std::runtime_error(job.error + "\nthe generated application context failed during its creation");
  return std::move(*job.result);
}

ApplicationContext buildAppContextOnThread(std::span<const Asset> assets) {
  return runContextThread([assets] { return buildAppContext(assets); });
}

}  // namespace tolvan::host::config
