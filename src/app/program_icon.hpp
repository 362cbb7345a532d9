#pragma once
// The program's own icon: packaging/velmor.svg, carried inside the executable as a GLib
// resource made at build time, drawn at whatever size is asked. Drawing it needs the
// SVG loader of gdk-pixbuf (Debian: librsvg2-common); without it the load fails with
// gdk-pixbuf's own text and the program runs without a window icon. Safe on any thread.
#include <cstdint>

#include "context/generated_context.hpp"
#include "runtime/result.hpp"

namespace velmor::app {

// The icon as RGBA rows of exactly `width` x `height` pixels (1 to 1024 each).
Result<context::Icon> load_program_icon(uint32_t width, uint32_t height);

// What the context loads its default window icon from: this icon, at 32 x 32. An X
// desktop has no system icon size; 32 is what title bars and task lists draw.
context::IconSource program_icon_source();

}  // namespace velmor::app
