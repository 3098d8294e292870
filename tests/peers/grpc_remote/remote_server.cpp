// The gRPC test remote as a process of its own, for tests that load the library itself (the
// library and the remote cannot share one process: both carry the same generated protocol
// classes). It makes a certificate authority and a TLS certificate for localhost under the
// folder given, serves on a loopback port announcing its own authentication endpoint, prints
// "<port> <authority certificate path>" and then answers one line per command read:
//
//   user <user token> <user id> <name>   a user the remote tells apart        -> ok
//   session <user token> <user id>       browser sign-ins hand out this token -> ok
//   fail <method> <status code>          the next call of the method fails    -> ok
//   count <method>                       calls of the method so far           -> <n>
//   clear                                forgets the calls                    -> ok
//   drop <stream> <status code>          the next request of a storage stream
//                                        ("Get", "Put", ...) ends it          -> ok
//   delay <method> <ms>                  calls (stream requests) of the method
//                                        wait this long first                 -> ok
//   damage <n>                           the next n fragments Get sends carry
//                                        a changed byte                       -> ok
//   subscribers                          notification streams open now        -> <n>
//   short-query <n>                      the next n Query answers lack their
//                                        last result                          -> ok
//   calm                                 forgets every fault still waiting    -> ok
//   logins                               login pages fetched                  -> <n>
//   quit                                 ends the remote
#include <iostream>
#include <sstream>
#include <string>

#include "grpc_remote.h"
#include "test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::filesystem::path dir = argv[1];
  quic_peer::TestCa ca(dir / "ca");
  const quic_peer::IssuedCertificate leaf = ca.issue("server");
  grpc_peer::GrpcRemote::Options options;
  options.certificate = leaf.certificate;
  options.key = leaf.key;
  options.store_dir = dir / "store";
  grpc_peer::GrpcRemote remote(options);
  grpc_peer::GrpcRemote::EnvironmentSettings environment;
  environment.auth_url = "https://localhost:" + std::to_string(remote.port());
  remote.set_environment(environment);
  std::cout << remote.port() << " " << ca.certificate().string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "user") {
      std::string token, id, name;
      in >> token >> id >> name;
      remote.add_user(token, id, name);
    } else if (command == "session") {
      grpc_peer::GrpcRemote::SessionSettings session;
      in >> session.user_token >> session.user_id;
      remote.set_session(session);
    } else if (command == "fail") {
      std::string method;
      int code = 0;
      in >> method >> code;
      remote.fail_next(method, {grpc::Status(static_cast<grpc::StatusCode>(code), "injected")});
    } else if (command == "count") {
      std::string method;
      in >> method;
      std::cout << remote.count(method) << std::endl;
      continue;
    } else if (command == "drop") {
      std::string method;
      int code = 0;
      in >> method >> code;
      remote.drop_stream(method, grpc::Status(static_cast<grpc::StatusCode>(code), "injected"));
    } else if (command == "delay") {
      std::string method;
      long ms = 0;
      in >> method >> ms;
      remote.delay(method, std::chrono::milliseconds(ms));
    } else if (command == "damage") {
      int count = 0;
      in >> count;
      remote.damage_gets(count);
    } else if (command == "short-query") {
      int count = 0;
      in >> count;
      remote.shorten_queries(count);
    } else if (command == "calm") {
      remote.clear_faults();
    } else if (command == "subscribers") {
      std::cout << remote.subscribers() << std::endl;
      continue;
    } else if (command == "clear") {
      remote.clear_calls();
    } else if (command == "logins") {
      std::cout << remote.logins() << std::endl;
      continue;
    } else {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
