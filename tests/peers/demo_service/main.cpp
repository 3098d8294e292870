// vesk-demo-service: serves a project package on loopback as the online service would: the
// runtime update stream, the authoring and tool calls over gRPC, and the web and content
// paths over HTTP. It runs until interrupted. With --edit it is instead a second client that
// moves an entity of the scene a few times through the authoring service.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "demo_service.h"
#include "nalvo/transport/grpc_client.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vesk-demo-service --package PACKAGE.nalvoproject [--port N] [--http-port N] [--token T]\n"
               "       vesk-demo-service --edit ADDRESS --entity PATH [--count N] [--interval-ms N]\n"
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
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--package" && has_value) {
      package = argv[++i];
    } else if (a == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (a == "--http-port" && has_value) {
      http_port = std::atoi(argv[++i]);
    } else if (a == "--token" && has_value) {
      token = argv[++i];
    } else if (a == "--edit" && has_value) {
      edit_address = argv[++i];
    } else if (a == "--entity" && has_value) {
      entity = argv[++i];
    } else if (a == "--count" && has_value) {
      count = std::atoi(argv[++i]);
    } else if (a == "--interval-ms" && has_value) {
      interval_ms = std::atoi(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vesk-demo-service: unknown argument \"%s\"\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  try {
    if (!edit_address.empty()) return run_editor(edit_address, entity, count, interval_ms);
    if (package.empty()) {
      usage(stderr);
      return 2;
    }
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
