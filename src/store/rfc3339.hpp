#pragma once
// RFC 3339 time stamps as the store writes them: UTC, "+00:00" rather than "Z", and
// 0, 3, 6 or 9 fraction digits as the value needs. For these texts, text order is time order.
#include <chrono>
#include <string>

namespace velmor::store {

std::string now_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace velmor::store
