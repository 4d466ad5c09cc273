#pragma once

namespace zeb {

inline constexpr const char* kVersion = "7.15";

}  // namespace zeb
