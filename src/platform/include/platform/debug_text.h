// Bitmap debug text over the GPU layer: 8x8 character cells on a virtual canvas with a
// top-left origin, recorded per context and drawn by sdtx_draw() inside the current pass.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/gfx.h"

enum { SDTX_MAX_FONTS = 8 };

struct sdtx_context { uint32_t id; };

struct sdtx_font_desc {
  sg_range data;  // 8 bytes a character, bit 7 the leftmost pixel
  uint8_t first_char;
  uint8_t last_char;
};

struct sdtx_context_desc {
  int max_commands;   // 0: 4096
  int char_buf_size;  // 0: 4096 characters
  float canvas_width;   // 0: 640
  float canvas_height;  // 0: 480
  int tab_width;        // 0: 4
  sg_pixel_format color_format;
  sg_pixel_format depth_format;
  int sample_count;
};

struct sdtx_desc {
  int context_pool_size;  // 0: 8
  int printf_buf_size;    // 0: 4096
  sdtx_font_desc fonts[SDTX_MAX_FONTS];
  sdtx_context_desc context;
  sg_logger logger;
};

// The font built into the player: a monospaced face from the system's font package, rasterised
// into 8x8 cells when the project is built (characters 0x20-0x7E and 0xA0-0xFF).
sdtx_font_desc sdtx_font_debug();

void sdtx_setup(const sdtx_desc& desc);
void sdtx_shutdown();

sdtx_context sdtx_make_context(const sdtx_context_desc& desc);
void sdtx_destroy_context(sdtx_context context);
void sdtx_set_context(sdtx_context context);
sdtx_context sdtx_get_context();
sdtx_context sdtx_default_context();

void sdtx_draw();
void sdtx_context_draw(sdtx_context context);

void sdtx_font(int font_index);
void sdtx_canvas(float w, float h);
void sdtx_origin(float x, float y);  // in character cells
void sdtx_home();
void sdtx_pos(float x, float y);
void sdtx_pos_x(float x);
void sdtx_pos_y(float y);
void sdtx_move(float dx, float dy);
void sdtx_move_x(float dx);
void sdtx_move_y(float dy);
void sdtx_crlf();
void sdtx_color3b(uint8_t r, uint8_t g, uint8_t b);
void sdtx_color3f(float r, float g, float b);
void sdtx_color4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sdtx_color4f(float r, float g, float b, float a);
void sdtx_color1i(uint32_t rgba);
void sdtx_putc(char c);
void sdtx_puts(const char* str);
void sdtx_putr(const char* str, int len);
int sdtx_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sdtx_vprintf(const char* fmt, va_list args);
