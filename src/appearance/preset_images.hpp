#pragma once

// The images of the built-in presets, embedded into the program when it is built (the files in
// presets/ beside this source); nothing is read from disk at run time.

#include <span>

namespace tessaly::appearance {

std::span<const unsigned char> wukong_image();        // WebP, 2560 x 1440
std::span<const unsigned char> firefly_image();       // baseline JPEG, 3840 x 2160
std::span<const unsigned char> vault_office_image();  // baseline JPEG, 2560 x 1440

}  // namespace tessaly::appearance
