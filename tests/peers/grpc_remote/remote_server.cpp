// The gRPC test remote as a process of its own, for tests that load the library itself (the
// library and the remote cannot share one process: both carry the same generated protocol
// classes). It makes a certificate authority and a TLS certificate for localhost under the
// folder given, serves on a loopback port announcing its own authentication endpoint, prints
// "<port> <authority certificate path>" and then answers one line per command read. Given a
// port as well, it serves on that port, reuses the certificates the folder holds, and keeps
// its records in the folder, so that a remote killed and started again with the same folder
// and port is the same remote to its clients.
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
//   overwrite <n>                        the next n branch pushes take any
//                                        revision, the head in its history
//                                        or not                               -> ok
//   calm                                 forgets every fault still waiting    -> ok
//   logins                               login pages fetched                  -> <n>
//   requests <stream>                    requests read from storage streams
//                                        of that kind ("Get", "Put", ...)     -> <n>
//   quit                                 ends the remote
#include <iostream>
#include <sstream>
#include <string>

#include "grpc_remote.h"
#include "test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 64;
  const std::filesystem::path dir = argv[1];
  const bool again = argc == 3;
  grpc_peer::GrpcRemote::Options options;
  options.store_dir = dir / "store";
  quic_peer::IssuedCertificate leaf{dir / "ca" / "server.pem", dir / "ca" / "server.key"};
  std::filesystem::path authority = dir / "ca" / "authority.pem";
  if (!again || !std::filesystem::exists(leaf.key)) {
    quic_peer::TestCa ca(dir / "ca");
    leaf = ca.issue("server");
    authority = ca.certificate();
  }
  if (again) {
    options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    options.keep_records = true;
  }
  options.certificate = leaf.certificate;
  options.key = leaf.key;
  grpc_peer::GrpcRemote remote(options);
  grpc_peer::GrpcRemote::EnvironmentSettings environment;
  environment.auth_url = "https://localhost:" + std::to_string(remote.port());
  remote.set_environment(environment);
  std::cout << remote.port() << " " << authority.string() << std::endl;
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
    } else if (command == "overwrite") {
      int count = 0;
      in >> count;
      remote.overwrite_pushes(count);
    } else if (command == "calm") {
      remote.clear_faults();
    } else if (command == "subscribers") {
      std::cout << remote.subscribers() << std::endl;
      continue;
    } else if (command == "clear") {
      remote.clear_calls();
    } else if (command == "requests") {
      std::string stream;
      in >> stream;
      std::cout << remote.stream_requests(stream) << std::endl;
      continue;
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
