/*
 * Draws the SVG stored in the built-in GLib resource at a requested size and copies it into a
 * packed RGBA buffer. load_program_icon opens the resource stream, scales the drawing with
 * gdk-pixbuf, adds an alpha channel, checks the result's form, then copies it row by row,
 * releasing each GLib object on every path. program_icon_source offers this loader to the context
 * with a preferred size of 32 x 32.
 */
#include "app/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include "program_icon_resource.h"
}

namespace velmor::app {

namespace {

constexpr const char* kIconPath = "/ai/velmor/studio/icon.svg";
constexpr uint32_t kLargest = 1024;
constexpr int kWindowIconSize = 32;

// Takes ownership of the GError: copies its message, then frees it; a null error yields "unknown
// error".
std::string taken_message(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

Result<context::Icon> load_program_icon(uint32_t width, uint32_t height) {
  // Zero or anything above 1024 on either side is refused before any drawing.
  if (width == 0 || height == 0 || width > kLargest || height > kLargest)
    return err("icon size " + std::to_string(width) + "x" + std::to_string(height) + " out of range");
  GResource* resource = velmor_program_icon_get_resource();
  if (!resource) return err("no icon resource");
  GError* e = nullptr;
  GInputStream* in = g_resource_open_stream(resource, kIconPath, G_RESOURCE_LOOKUP_FLAGS_NONE, &e);
  if (!in) return err(taken_message(e));
  // FALSE turns off aspect-ratio preservation, so the drawing is stretched to exactly the width
  // and height asked.
  GdkPixbuf* drawn = gdk_pixbuf_new_from_stream_at_scale(in, int(width), int(height), FALSE, nullptr, &e);
  g_object_unref(in);
  if (!drawn) return err(taken_message(e));
  // Loaders may give RGB without alpha; the icon is always four channels.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);
  g_object_unref(drawn);
  if (!pixbuf) return err("the icon could not be converted to RGBA");
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  // Any size, sample depth or channel count other than asked is refused rather than copied
  // wrongly.
  if (w != int(width) || h != int(height) || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    return err("the icon was drawn in another form than asked");
  }
  context::Icon icon;
  icon.width = width;
  icon.height = height;
  // Packed with no padding: e.g. 32 x 32 gives 32 * 32 * 4 = 4096 bytes.
  icon.rgba.resize(size_t(width) * height * 4);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The pixbuf's row stride can exceed width * 4, so each row is copied on its own from its
  // strided start into the packed buffer.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(icon.rgba.data() + size_t(y) * width * 4, pixels + size_t(y) * size_t(stride), size_t(width) * 4);
  g_object_unref(pixbuf);
  return icon;
}

context::IconSource program_icon_source() {
  return context::IconSource{[] { return std::pair<int, int>{kWindowIconSize, kWindowIconSize}; },
                             [](uint32_t w, uint32_t h) { return load_program_icon(w, h); }};
}

}  // namespace velmor::app
