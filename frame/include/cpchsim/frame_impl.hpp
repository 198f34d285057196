// Models written before the frame had one header include this name; it is
// cpchsim/frame.hpp.
#pragma once

#include "cpchsim/frame.hpp"
