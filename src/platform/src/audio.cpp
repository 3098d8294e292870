// SDL2 audio output behind audio.h.
#include "platform/audio.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct AudioState {
  bool valid = false;
  saudio_desc desc{};
  SDL_AudioDeviceID device = 0;
  int sample_rate = 0;
  int channels = 0;
  int buffer_frames = 0;
  // Push mode ring of interleaved samples.
  std::mutex ring_mutex;
  std::vector<float> ring;
  size_t read_pos = 0;
  size_t fill = 0;
};

AudioState& audio() {
  static AudioState s;
  return s;
}

// A machine without a sound device is an ordinary place to run (a server, a container, a
// headless test), so the player says so in one line: a warning, "sound is off: ...".
void log_sound_off(const std::string& reason) {
  AudioState& a = audio();
  slog_func_t func = a.desc.logger.func ? a.desc.logger.func : slog_func;
  const std::string message = "sound is off: " + reason;
  func("saudio", 2, 0, message.c_str(), 0, __FILE__, a.desc.logger.user_data);
}

void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints each step of a failed device search on standard error (nine lines when there is
// no card at all) before SDL gets its answer; what SDL reports is said in the one line above.
// SDL loads the library itself, by the same name, so the handler set here is the one it meets.
void quiet_alsa_errors() {
  static const bool quieted = [] {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (alsa == nullptr) return false;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    auto set_handler = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
    return set_handler != nullptr && set_handler(ignore_alsa_error) == 0;
  }();
  (void)quieted;
}

void sdl_callback(void*, Uint8* stream, int len) {
  AudioState& a = audio();
  float* out = reinterpret_cast<float*>(stream);
  int samples = len / static_cast<int>(sizeof(float));
  int frames = samples / std::max(a.channels, 1);
  if (a.desc.stream_cb) {
    a.desc.stream_cb(out, frames, a.channels);
    return;
  }
  if (a.desc.stream_userdata_cb) {
    a.desc.stream_userdata_cb(out, frames, a.channels, a.desc.user_data);
    return;
  }
  std::lock_guard<std::mutex> lock(a.ring_mutex);
  size_t n = std::min(static_cast<size_t>(samples), a.fill);
  for (size_t i = 0; i < n; ++i) {
    out[i] = a.ring[a.read_pos];
    a.read_pos = (a.read_pos + 1) % a.ring.size();
  }
  a.fill -= n;
  std::fill(out + n, out + samples, 0.0f);
}

}  // namespace

void saudio_setup(const saudio_desc& desc) {
  AudioState& a = audio();
  if (a.valid) saudio_shutdown();
  a.desc = desc;
  if (a.desc.sample_rate <= 0) a.desc.sample_rate = 44100;
  if (a.desc.num_channels <= 0) a.desc.num_channels = 1;
  if (a.desc.buffer_frames <= 0) a.desc.buffer_frames = 2048;
  if (a.desc.packet_frames <= 0) a.desc.packet_frames = 128;
  if (a.desc.num_packets <= 0) a.desc.num_packets = 64;
  quiet_alsa_errors();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    log_sound_off(std::string("the audio system did not start (") + SDL_GetError() + ")");
    return;
  }
  SDL_AudioSpec want{};
  want.freq = a.desc.sample_rate;
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(a.desc.num_channels);
  want.samples = static_cast<Uint16>(a.desc.buffer_frames);
  want.callback = sdl_callback;
  SDL_AudioSpec have{};
  // No changes allowed: SDL converts to whatever the device takes, so the stream callback always
  // sees the rate, channel count and buffer size it asked for.
  a.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (a.device == 0) {
    log_sound_off(std::string("no audio device could be opened (") + SDL_GetError() + ")");
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return;
  }
  a.sample_rate = have.freq;
  a.channels = have.channels;
  a.buffer_frames = have.samples;
  a.ring.assign(static_cast<size_t>(a.desc.packet_frames) * a.desc.num_packets * a.channels, 0.0f);
  a.read_pos = 0;
  a.fill = 0;
  a.valid = true;
  SDL_PauseAudioDevice(a.device, 0);
}

void saudio_shutdown() {
  AudioState& a = audio();
  if (!a.valid) return;
  SDL_CloseAudioDevice(a.device);  // waits for the callback to return
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  a.device = 0;
  a.valid = false;
  a.sample_rate = a.channels = a.buffer_frames = 0;
}

bool saudio_isvalid() { return audio().valid; }
void* saudio_userdata() { return audio().desc.user_data; }
saudio_desc saudio_query_desc() { return audio().desc; }
int saudio_sample_rate() { return audio().sample_rate; }
int saudio_buffer_frames() { return audio().buffer_frames; }
int saudio_channels() { return audio().channels; }
bool saudio_suspended() { return audio().valid && SDL_GetAudioDeviceStatus(audio().device) == SDL_AUDIO_PAUSED; }

int saudio_expect() {
  AudioState& a = audio();
  if (!a.valid) return 0;
  std::lock_guard<std::mutex> lock(a.ring_mutex);
  return static_cast<int>((a.ring.size() - a.fill) / static_cast<size_t>(a.channels));
}

int saudio_push(const float* frames, int num_frames) {
  AudioState& a = audio();
  if (!a.valid || frames == nullptr || num_frames <= 0) return 0;
  std::lock_guard<std::mutex> lock(a.ring_mutex);
  size_t free_frames = (a.ring.size() - a.fill) / static_cast<size_t>(a.channels);
  size_t n = std::min(free_frames, static_cast<size_t>(num_frames)) * static_cast<size_t>(a.channels);
  size_t write = (a.read_pos + a.fill) % a.ring.size();
  for (size_t i = 0; i < n; ++i) {
    a.ring[write] = frames[i];
    write = (write + 1) % a.ring.size();
  }
  a.fill += n;
  return static_cast<int>(n / static_cast<size_t>(a.channels));
}
