/*
 * Pins the compiled-in configuration to literal values, checks the default icon and the version
 * parser, and exercises the thread that builds the context. The expected texts are written out
 * here instead of being taken from the header's constants, so a change of identity, window size or
 * licence has to be made in both places. The thread tests pass runContextThread builders of their
 * own: one records the thread it runs on, one fails on purpose.
 */
#include "host/config/app_config.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/config/csp.h"

namespace tolvan::host::config {
namespace {

TEST(AppConfig, HoldsTheProgramIdentityWindowAndSecuritySettings) {
  ApplicationContext context = buildAppContext(assetTable());
  const AppConfiguration& c = context.configuration;
  EXPECT_EQ(c.productName, "Tolvan");
  EXPECT_EQ(c.version, "0.8.0");
  EXPECT_EQ(c.identifier, "com.quenmar.tolvan");

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = context.mainWindow();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tolvan");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.minWidth, 1024);
  EXPECT_EQ(w.minHeight, 700);
  // An optional counts as true once it holds a value, even 0, so this asks that both maxima are
  // unset.
  EXPECT_FALSE(w.maxWidth || w.maxHeight);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.alwaysOnTop || w.center || w.devtools || w.zoomHotkeysEnabled);

  EXPECT_EQ(c.security.contentSecurityPolicy, kContentSecurityPolicy);
  EXPECT_EQ(c.security.assetScope, std::vector<std::string>{"$APPDATA/product-images/*"});
  EXPECT_EQ(c.bundle.license, "LicenseRef-Tolvan-EULA");
  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");

  EXPECT_EQ(context.package.name, "Tolvan");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 8, 0, "", ""}));
  EXPECT_EQ(context.package.description, "Tolvan - an offline-first point of sale for WooCommerce");
  EXPECT_EQ(context.package.shortName, "tolvan");
  EXPECT_EQ(context.package.authors, "you");

  // The dispatcher and the context share the one compiled-in policy.
  EXPECT_EQ(context.commandPolicy, &commandPolicy());
  // The page files are handed through unchanged, not copied.
  EXPECT_EQ(context.assets.data(), assetTable().data());
  EXPECT_EQ(context.assets.size(), assetTable().size());
}

TEST(AppConfig, CarriesA32By32RgbaIconThatIsNotBlank) {
  WindowIcon icon = defaultWindowIcon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 x 32 pixels of 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int opaque = 0;
  // Index 3 is the first pixel's alpha byte and each step of 4 reaches the next one, 1024 in all.
  // More than 32 must exceed 128, which a fully transparent icon fails.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4)
    if (icon.rgba[i] > 128) ++opaque;
  EXPECT_GT(opaque, 32) << "the icon has almost no visible pixels";
}

TEST(AppConfig, ParsesSemanticVersions) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  const Case cases[] = {
      {"0.8.0", SemanticVersion{0, 8, 0, "", ""}},
      {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.5", SemanticVersion{1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0+20240101", SemanticVersion{1, 0, 0, "", "20240101"}},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"", std::nullopt},
      {"99999999999.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSemanticVersion(c.text), c.expected) << c.text;
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool otherThread = false;
  // Taken out here because pthread_self() inside the lambda names the thread that runs the
  // builder.
  const pthread_t caller = pthread_self();
  ApplicationContext context = runContextThread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    otherThread = !pthread_equal(pthread_self(), caller);
    return buildAppContext(assetTable());
  });
  EXPECT_TRUE(otherThread);
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_EQ(context.mainWindow().title, "Tolvan");
}

TEST(ContextThread, ReportsABuilderFailureAndAThreadThatCannotStart) {
  try {
    // The return type is spelled out because a lambda that only throws would deduce void and not
    // fit the builder's signature.
    runContextThread([]() -> ApplicationContext { throw std::runtime_error("out of memory"); });
    ADD_FAILURE() << "a failed build must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "out of memory\nthe generated application context failed during its creation");
  }

  try {
    // 2^50 bytes divided by the 2^20 of a MiB give 2^30, the 1073741824 in the expected text.
    runContextThread([] { return buildAppContext(assetTable()); }, std::size_t{1} << 50);
    ADD_FAILURE() << "a thread with a petabyte of stack must not start";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // A search from position 0 backwards can match only at the start, so this is a prefix test.
    // The system's error text varies, so the next check only asks that something follows.
    EXPECT_EQ(text.rfind("unable to create thread with 1073741824MiB stack: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("unable to create thread with 1073741824MiB stack: ").size());
  }
}

}  // namespace
}  // namespace tolvan::host::config
