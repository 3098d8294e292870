// Logging callback shape shared by every part of the platform layer.
#pragma once

#include <cstdint>

using slog_func_t = void (*)(const char* tag, uint32_t log_level, uint32_t log_item,
                             const char* message, uint32_t line_nr, const char* filename,
                             void* user_data);

// Writes "[tag][level] message" to standard error. Levels: 0 panic, 1 error, 2 warning, 3 info.
void slog_func(const char* tag, uint32_t log_level, uint32_t log_item, const char* message,
               uint32_t line_nr, const char* filename, void* user_data);
