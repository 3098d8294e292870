// vesk-demo-service: serves a project package on loopback as the online service would: the
// runtime update stream, the authoring and tool calls over gRPC, and the web and content
// paths over HTTP. It runs until interrupted. With --edit it is instead a second client that
// moves an entity of the scene a few times through the authoring service.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "demo_service.h"
#include "nalvo/transport/grpc_client.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

// The usage lines, and with `full` what the program does (for --help).
void usage(std::FILE* out, bool full = false) {
  std::fprintf(out,
               "usage: vesk-demo-service --package PACKAGE.nalvoproject [--port N] [--http-port N] [--token T]\n"
               "       vesk-demo-service --edit ADDRESS --entity PATH [--count N] [--interval-ms N]\n");
  if (!full) return;
  std::fprintf(out,
               "Serves the package's main scene on 127.0.0.1 (gRPC port 50051 and HTTP port 8080 by default), or\n"
               "moves an entity through the authoring service of a running service.\n");
}

int run_editor(const std::string& address, const std::string& entity, int count, int interval_ms) {
  std::uint64_t revision = 0;
  for (int i = 0; i < count && !stop_requested; ++i) {
    // Once around a circle above the ground, from the side nearest the demo's camera, so the
    // last edit leaves the entity in view in front of the scene rather than behind the beacon.
    const double angle = 3.14159265358979 / 2 + 2.0 * 3.14159265358979 * i / std::max(count, 1);
    nalvo::transport::ComponentEditOperation op;
    op.kind = 3;
    op.entity_path = entity;
    op.component_type = "Transform";
    op.property_name = "translation";
    op.number_values = {3.0 * std::cos(angle), 2.5, 3.0 * std::sin(angle)};
    const auto result =
        nalvo::transport::submit_component_operations(address, revision, {op}, "demo-editor", "", {});
    if (!result.accepted) {
      std::fprintf(stderr, "vesk-demo-service: edit %d was refused: %s\n", i + 1, result.message.c_str());
      return 1;
    }
    revision = result.revision;
    std::printf("edit %d applied at revision %llu\n", i + 1, static_cast<unsigned long long>(revision));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string package, token, edit_address, entity = "/World/Ball";
  int port = 50051, http_port = 8080, count = 20, interval_ms = 100;
  // Each option's value, and the ranges a number must lie in.
  struct NumberOption {
    const char* name;
    int* value;
    long low, high;
  };
  const NumberOption numbers[] = {{"--port", &port, 0, 65535},
                                  {"--http-port", &http_port, -1, 65535},
                                  {"--count", &count, 1, 1000000},
                                  {"--interval-ms", &interval_ms, 0, 3600000}};
  const std::pair<const char*, std::string*> texts[] = {
      {"--package", &package}, {"--token", &token}, {"--edit", &edit_address}, {"--entity", &entity}};
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "vesk-demo-service: %s\n", why.c_str());
    usage(stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout, true);
      return 0;
    }
    bool known = false;
    for (const auto& [name, value] : texts) {
      if (a != name) continue;
      if (i + 1 >= argc) return refuse(a + " needs a value");
      *value = argv[++i];
      known = true;
    }
    for (const NumberOption& option : numbers) {
      if (a != option.name) continue;
      if (i + 1 >= argc) return refuse(a + " needs a value");
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      const long number = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || errno != 0 || number < option.low || number > option.high) {
        return refuse(a + " needs a number from " + std::to_string(option.low) + " to " +
                      std::to_string(option.high) + ", not \"" + text + "\"");
      }
      *option.value = static_cast<int>(number);
      known = true;
    }
    if (!known) return refuse("unknown argument \"" + a + "\"");
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  try {
    if (!edit_address.empty()) return run_editor(edit_address, entity, count, interval_ms);
    if (package.empty()) return refuse("it needs --package, or --edit with an address");
    vesk::demo::DemoServiceConfig config = vesk::demo::demo_config_from_package(package);
    config.grpc_address = "127.0.0.1:" + std::to_string(port);
    config.http_port = http_port;
    config.required_token = token;
    config.log_streams = true;
    vesk::demo::DemoService service(std::move(config));
    std::printf("vesk-demo-service: serving on grpc://%s and http://127.0.0.1:%d\n", service.grpc_address().c_str(),
                service.http_port());
    std::fflush(stdout);
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stop();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk-demo-service: %s\n", error.what());
    return 1;
  }
}
