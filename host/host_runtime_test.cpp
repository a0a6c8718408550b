/*
 * Runs defaultAppDataDir through a table of XDG_DATA_HOME and HOME values, with ScopedEnv setting
 * each row's pair and restoring the old one at the end of the row, so that no row sees another's
 * settings.
 */
#include "host/host_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvan::host {
namespace {

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  // A copy would restore the variable a second time.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the text must outlive the object, as the literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultAppDataDir, FollowsXdgDataHomeThenHomeAndRefusesWithoutEither) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nullopt: refused
  };
  // A relative or empty XDG_DATA_HOME counts as unset, so the row falls through to HOME, which is
  // held to the same rule.
  const Case cases[] = {
      {"/x/data", "/home/ana", "/x/data/com.quenmar.tolvan"},
      {std::nullopt, "/home/ana", "/home/ana/.local/share/com.quenmar.tolvan"},
      {"relative/data", "/home/ana", "/home/ana/.local/share/com.quenmar.tolvan"},
      {"", "/home/ana", "/home/ana/.local/share/com.quenmar.tolvan"},
      {"/x/data", std::nullopt, "/x/data/com.quenmar.tolvan"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"relative/data", "home/ana", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    if (c.expected) {
      EXPECT_EQ(defaultAppDataDir(), *c.expected);
    } else {
      try {
        defaultAppDataDir();
        ADD_FAILURE() << "a folder was chosen";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no folder for the till's data: neither HOME nor XDG_DATA_HOME is set to an absolute path");
      }
    }
  }
}

}  // namespace
}  // namespace tolvan::host
