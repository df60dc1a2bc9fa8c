// Writes the application's icon files from the drawing compiled into the program, so that every size shows
// the same picture: icons/32x32.png, 128x128.png, 128x128@2x.png (256 px) and icon.ico.
//   draw_icons <icons-dir>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "manifest/icon.hpp"

namespace {

template <int N>
bool save(const std::string& path, const char* type) {
  static const auto pixels = velk_ithra_lib::manifest::draw_icon<N>();
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, N, N, N * 4, nullptr, nullptr);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(image, path.c_str(), type, &error, nullptr);
  if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), error ? error->message : "cannot save");
  g_clear_error(&error);
  g_object_unref(image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icons <icons-dir>\n");
    return 2;
  }
  std::string dir = argv[1];
  bool ok = save<32>(dir + "/32x32.png", "png") && save<128>(dir + "/128x128.png", "png") &&
            save<256>(dir + "/128x128@2x.png", "png") && save<64>(dir + "/icon.ico", "ico");
  return ok ? 0 : 1;
}
