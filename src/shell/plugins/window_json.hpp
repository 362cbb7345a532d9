#pragma once
// Positions and sizes as the window and webview groups answer them, in physical pixels.
#include <nlohmann/json.hpp>

namespace velmor::shell::plugins {

inline nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }
inline nlohmann::json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }

}  // namespace velmor::shell::plugins
