// Audio output over SDL2: float samples, interleaved channels, fed either by a stream callback
// running on the audio thread or by saudio_push() from any thread.
#pragma once

#include "platform/log.h"
#include "platform/gfx.h"

struct saudio_desc {
  int sample_rate;    // 0: 44100
  int num_channels;   // 0: 1
  int buffer_frames;  // 0: 2048
  int packet_frames;  // push mode: 0: 128
  int num_packets;    // push mode: 0: 64
  void (*stream_cb)(float* buffer, int num_frames, int num_channels);
  void (*stream_userdata_cb)(float* buffer, int num_frames, int num_channels, void* user_data);
  void* user_data;
  sg_logger logger;
};

// Opens the default output device (the SDL_AUDIODRIVER environment variable chooses the driver,
// e.g. "disk" or "dummy" in tests). saudio_isvalid() tells whether it came up.
void saudio_setup(const saudio_desc& desc);
void saudio_shutdown();
bool saudio_isvalid();
void* saudio_userdata();
saudio_desc saudio_query_desc();
int saudio_sample_rate();
int saudio_buffer_frames();
int saudio_channels();
bool saudio_suspended();
// Push mode: how many frames may be pushed now, and push them (returns the frames taken).
int saudio_expect();
int saudio_push(const float* frames, int num_frames);
