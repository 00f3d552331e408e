/*
 * Has the assembler copy the bytes of each image file into read-only data between a begin and an
 * end label, and hands them out as spans over the two labels. The spans own nothing and stay valid
 * as long as the program runs.
 */
#include "appearance/preset_images.hpp"

#ifndef TESSALY_PRESET_IMAGE_DIR
#error "TESSALY_PRESET_IMAGE_DIR names the folder of the preset images"
#endif

// Each image between two hidden symbols in read-only data.
#define TESSALY_EMBED_IMAGE(symbol, file)                                                                \
  __asm__(".section .rodata\n.balign 16\n.global " #symbol "_begin\n.hidden " #symbol "_begin\n" #symbol \
          "_begin:\n.incbin \"" TESSALY_PRESET_IMAGE_DIR "/" file                                        \
          "\"\n"                                                                                         \
          ".global " #symbol "_end\n.hidden " #symbol "_end\n" #symbol "_end:\n.previous\n");            \
  extern "C" const unsigned char symbol##_begin[];                                                       \
  extern "C" const unsigned char symbol##_end[];

// The preprocessor does not see what `.incbin` reads, so the dependencies it lists do not include
// these image files.
TESSALY_EMBED_IMAGE(tessaly_preset_wukong, "wukong.webp")
TESSALY_EMBED_IMAGE(tessaly_preset_firefly, "firefly.jpg")
TESSALY_EMBED_IMAGE(tessaly_preset_vault_office, "vault-office.jpg")

namespace tessaly::appearance {

// The end label follows the last byte directly, so the span's length is the file's size.
std::span<const unsigned char> wukong_image() { return {tessaly_preset_wukong_begin, tessaly_preset_wukong_end}; }
std::span<const unsigned char> firefly_image() { return {tessaly_preset_firefly_begin, tessaly_preset_firefly_end}; }
std::span<const unsigned char> vault_office_image() {
  return {tessaly_preset_vault_office_begin, tessaly_preset_vault_office_end};
}

}  // namespace tessaly::appearance
