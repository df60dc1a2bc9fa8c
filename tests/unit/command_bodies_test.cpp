// The two commands with logic of their own: the display language from the environment, and the opacity
// limits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "shell/dispatcher.hpp"

using velk_ithra_lib::clamp_opacity;
using velk_ithra_lib::system_locale;

namespace {

constexpr std::array<const char*, 4> kVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Puts the four variables back as they were when the test ends.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
    }
  }
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) set(kVariables[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

}  // namespace

TEST(SystemLocale, FirstVariableThatCountsGivesTheTag) {
  using V = std::optional<std::string>;
  const V unset;
  const std::string not_utf8 = "de_DE\xff.UTF-8";
  struct Case {
    V language, lc_all, lc_messages, lang;
    V reply;
  };
  const Case cases[] = {
      {unset, unset, unset, "en_US.UTF-8", "en-US"},
      {"de_DE:fr", unset, unset, "en_US.UTF-8", "de-DE"},
      {"", unset, unset, "fr_FR.UTF-8", "fr-FR"},
      {":de", unset, unset, "en_US.UTF-8", ""},
      {unset, "C", unset, "en_US.UTF-8", "C"},
      {unset, unset, unset, "C.UTF-8", "C"},
      {unset, unset, unset, "sr_RS@latin", "sr-RS"},
      {unset, "", "es_ES.UTF-8", "en_US.UTF-8", "es-ES"},
      {unset, "en_GB:fr", unset, unset, "en-GB:fr"},  // only LANGUAGE is a list
      {unset, unset, unset, unset, unset},
      // A value that is not UTF-8 counts as unset, wherever it stands.
      {not_utf8, unset, unset, "pt_BR.UTF-8", "pt-BR"},
      {unset, not_utf8, "it_IT", unset, "it-IT"},
      {unset, unset, unset, not_utf8, unset},
      // The first of '.' and '@' ends the tag; case and every other character stay.
      {unset, unset, "ca_ES@valencia.UTF-8", unset, "ca-ES"},
      {"POSIX", unset, unset, "en_US.UTF-8", "POSIX"},
      {"zh_Hant_TW", unset, unset, unset, "zh-Hant-TW"},
  };
  LocaleEnvironment restore;
  for (const auto& c : cases) {
    LocaleEnvironment::set("LANGUAGE", c.language);
    LocaleEnvironment::set("LC_ALL", c.lc_all);
    LocaleEnvironment::set("LC_MESSAGES", c.lc_messages);
    LocaleEnvironment::set("LANG", c.lang);
    EXPECT_EQ(system_locale(), c.reply)
        << "LANGUAGE=" << c.language.value_or("(unset)") << " LC_ALL=" << c.lc_all.value_or("(unset)")
        << " LC_MESSAGES=" << c.lc_messages.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)");
  }
}

TEST(ClampOpacity, KeepsTheWindowBetweenThreeTenthsAndOpaque) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double requested, applied;
  };
  const Case cases[] = {
      {0.1, 0.3},
      {0.3, 0.3},
      {std::nextafter(0.3, 1.0), std::nextafter(0.3, 1.0)},  // both bounds are inclusive
      {std::nextafter(0.3, 0.0), 0.3},
      {0.75, 0.75},
      {1, 1.0},
      {std::nextafter(1.0, 2.0), 1.0},
      {2.5, 1.0},
      {-0.0, 0.3},
      {-7, 0.3},
      {std::numeric_limits<double>::denorm_min(), 0.3},
      {std::nan(""), 1.0},
      {inf, 1.0},
      {-inf, 1.0},
  };
  for (const auto& c : cases) {
    const double got = clamp_opacity(c.requested);
    EXPECT_EQ(got, c.applied) << "requested " << c.requested;
    EXPECT_FALSE(std::signbit(got)) << "requested " << c.requested;
  }
}
