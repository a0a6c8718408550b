// The compiled-in configuration of the program and the application context built
// from it at start.
//
// Everything the host needs besides its code lives here: the program's identity,
// its one window, the page's security settings, build and packaging metadata, the
// default window icon, the package identity and the command policy. Nothing is read
// from a file or from the machine, and nothing changes while the program runs;
// what a user can change lives in the `settings` table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app/asset_table.h"
#include "host/config/command_policy.h"

namespace tolvan::host::config {

inline constexpr std::string_view kProductName = "Tolvan";
inline constexpr std::string_view kVersion = "0.8.0";
// Names the per-user folders: the application-data folder ("$APPDATA") holds the
// database and the product image cache.
inline constexpr std::string_view kIdentifier = "com.quenmar.tolvan";
inline constexpr std::string_view kMainWindowLabel = "main";

// One window. Sizes are logical (scale-independent) pixels. Members left at their
// initialiser are the defaults every window has unless configured otherwise.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the compiled-in files
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;  // the system's title bar and frame
  bool shadow = true;
  bool skipTaskbar = false;
  bool center = false;  // placed by the system
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool javascriptEnabled = true;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool incognito = false;
  bool devtools = false;  // the web inspector and the page's context menu
};

struct SecurityConfig {
  // The page's content-security policy, sent with every compiled-in file.
  std::string contentSecurityPolicy;
  // Path patterns a file must match to be served through the asset scheme.
  std::vector<std::string> assetScope;
};

// Where the page files come from when the program is built, and the development
// address; the running program uses neither.
struct BuildConfig {
  std::string frontendDist;
  std::string devUrl;
};

// Read by the packaging step only.
struct BundleConfig {
  std::vector<std::string> icons;
  std::string license;      // an SPDX expression or licence reference
  std::string licenseFile;
};

struct AppConfiguration {
  std::string productName;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Settings of the command groups, by group name.
  std::map<std::string, nlohmann::ordered_json> plugins;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre;    // pre-release, without its '-'
  std::string build;  // build metadata, without its '+'

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros. nullopt when the
// text is not of that form.
std::optional<SemanticVersion> parseSemanticVersion(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string shortName;
};

// The default window icon: raw pixels, 4 bytes each (red, green, blue, alpha),
// row by row from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

inline constexpr int kWindowIconSize = 32;

// The 32 x 32 icon compiled into the program.
WindowIcon defaultWindowIcon();

struct ApplicationContext {
  AppConfiguration configuration;
  std::span<const Asset> assets;  // the compiled-in page files, as handed in
  WindowIcon defaultWindowIcon;
  PackageIdentity package;
  const CommandPolicy* commandPolicy = nullptr;  // the compiled-in policy; never null

  // The window labelled "main".
  const WindowConfig& mainWindow() const;
};

// Assembles the context from the compiled-in constants and `assets`. Reads nothing
// from outside the program and writes nothing.
ApplicationContext buildAppContext(std::span<const Asset> assets);

// The configuration record that buildAppContext puts in the context, built once on
// first use, for the parts that run without a context at hand (the host's command
// groups, tolvan-serve). The record is the one source of its settings: the asset
// scheme serves within `security.assetScope`, and the updater reads
// updaterChannel() of it.
const AppConfiguration& compiledConfiguration();

// The updater's settings in the record ("updater" of `plugins`): its one endpoint
// and the minisign public key that release packages are signed with (the README's
// release steps say how to replace it).
struct UpdaterChannel {
  std::string endpoint;
  std::string pubkey;
};
// Throws std::runtime_error when the record holds no such settings.
UpdaterChannel updaterChannel(const AppConfiguration& configuration);

// The stack size of the thread that builds the context.
inline constexpr std::size_t kContextThreadStackBytes = std::size_t{8} * 1024 * 1024;

// Runs `build` on a thread of its own with a stack of `stackBytes`, named after its
// task, and waits for it. Throws std::runtime_error with
//   "unable to create thread with 8MiB stack: <the system's error>"
// when the thread cannot be created (the size in the text follows `stackBytes`),
// and, when `build` fails, with its message followed by a line saying that the
// generated application context failed during its creation.
ApplicationContext runContextThread(const std::function<ApplicationContext()>& build,
                                    std::size_t stackBytes = kContextThreadStackBytes);

// buildAppContext(assets) on the context thread.
ApplicationContext buildAppContextOnThread(std::span<const Asset> assets);

}  // namespace tolvan::host::config
