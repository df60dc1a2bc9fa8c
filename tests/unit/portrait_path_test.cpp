/*
 * Checks parse_portrait_path against one table of request paths, each paired with the id it must
 * yield or with nothing when the path must be refused. Leading slashes may be absent or repeated,
 * a query is ignored, lower-case .png endings may repeat, and what remains must be one to nine
 * ASCII digits.
 */
#include <gtest/gtest.h>

#include "features/portraits/portrait_task.hpp"

namespace p = velk_ithra_lib::portraits;

namespace {

TEST(PortraitPath, AcceptsOneToNineDigitsAfterSlashesAndPngEndingsGo) {
  struct Case {
    std::string path;
    std::optional<std::string> id;
  };
  // Ids stay text, so "/0123" yields "0123" and not 123. Nine digits are the limit: "/123456789"
  // passes, "/1234567890" yields nothing.
  const Case cases[] = {
      {"/123", "123"},
      {"/123.png", "123"},
      {"//123.png.png", "123"},
      {"/123.png.png.png", "123"},
      {"123", "123"},
      {"/123456789", "123456789"},
      {"/0", "0"},
      {"/0123", "0123"},
      {"/000000000.png", "000000000"},
      {"/123?size=64", "123"},
      {"/123.png?x=1.png", "123"},
      {"/1234567890", std::nullopt},
      {"/1234567890.png", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/.png", std::nullopt},
      {"/.png.png", std::nullopt},
      {"/12a", std::nullopt},
      {"/-1", std::nullopt},
      {"/+12", std::nullopt},
      {"/12.3", std::nullopt},
      {"/ 123", std::nullopt},
      {"/123/", std::nullopt},
      {"/123.PNG", std::nullopt},
      {"/123.Png", std::nullopt},
      {"/123.png.PNG", std::nullopt},
      {"/123.png/", std::nullopt},
      {"/123.pngx", std::nullopt},
      {"/123..png", std::nullopt},
      {"/123png", std::nullopt},
      {"/.png123", std::nullopt},
      {"/%31%32%33", std::nullopt},
      {"/\xe0\xa5\xa7\xe0\xa5\xa8\xe0\xa5\xa9", std::nullopt},  // Devanagari 123
      {std::string("/12\0"
                   "3",
                   5),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p::parse_portrait_path(c.path), c.id) << '"' << c.path << '"';
}

}  // namespace
