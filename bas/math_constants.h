// Mathematical constants shared by the signal processing, the pipe models and the interface.
#pragma once

namespace vesk {

constexpr double kPi = 3.14159265358979323846;

}  // namespace vesk
