/*
 * Compares data compiled into the program with the files in the source tree that it must match,
 * the window icon and the updater's public key. It also pins the updater's other settings and the
 * names derived from the program's identifier. VELK_SOURCE_DIR has to be a string literal, because
 * the paths are joined to it at compile time.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "manifest/app_manifest.hpp"
#include "manifest/update_key.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace m = velk_ithra_lib::manifest;

TEST(Manifest, TheCompiledInWindowIconIsTheOneInIcons) {
  GError* error = nullptr;
  GdkPixbuf* file = gdk_pixbuf_new_from_file(VELK_SOURCE_DIR "/icons/32x32.png", &error);
  ASSERT_NE(file, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(file), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(file));
  auto compiled = m::window_icon_rgba();
  const guchar* pixels = gdk_pixbuf_get_pixels(file);
  int stride = gdk_pixbuf_get_rowstride(file);
  // A compiled row is 32 pixels of 4 bytes, 128 in all, but the loaded rows lie stride bytes apart
  // and may be padded, so one comparison of the whole image would not do.
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(pixels + y * stride, compiled.data() + y * 128, 128), 0)
        << "row " << y << ": redraw icons/ with `cmake --build build --target icons`";
  g_object_unref(file);
}

TEST(Manifest, UpdaterSettingsCarryTheCommittedPublicKeyAndTheFeed) {
  std::ifstream in(VELK_SOURCE_DIR "/src/manifest/update-key.pub", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The file is encoded byte for byte, so even a changed line ending alters the expected key.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.str().data()), text.str().size());
  auto settings = m::updater_settings();
  EXPECT_EQ(settings["pubkey"], std::string(encoded));
  EXPECT_EQ(settings["pubkey"].get<std::string>().size(), 152u);
  g_free(encoded);
  EXPECT_EQ(settings["endpoints"],
            platform::json::Value::array({"https://updates.velkithra.app/velk/latest.json"}));
  EXPECT_EQ(settings["windows"], (platform::json::Value{{"installMode", "quiet"}}));
}

TEST(Manifest, TheIdentifierGivesTheSingleInstanceNames) {
  auto names = platform::single_instance::names_for(std::string(m::kIdentifier));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->bus_name, "app.velkithra.overlay.SingleInstance");
  EXPECT_EQ(names->object_path, "/app/velkithra/overlay/SingleInstance");
  // D-Bus object paths allow no hyphen, so it becomes an underscore, and dots become slashes.
  EXPECT_EQ(platform::single_instance::names_for("my-app.x")->object_path, "/my_app/x/SingleInstance");
  EXPECT_FALSE(platform::single_instance::names_for("not a name"));
}
