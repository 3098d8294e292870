// Stands in for the desktop's URL opener in sign-in tests: fetches the one URL it is given
// (http on loopback only, as the test remote's login pages are) and exits 0 when the page
// answered 200, 1 otherwise. It records every URL it was given in the file named by
// URL_FOLLOWER_LOG, one a line, when that is set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  if (const char* log = std::getenv("URL_FOLLOWER_LOG")) std::ofstream(log, std::ios::app) << url << "\n";
  const std::string scheme = "http://127.0.0.1:";
  if (url.rfind(scheme, 0) != 0) return 1;
  const std::size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return 1;
  const int port = std::atoi(url.substr(scheme.size(), slash - scheme.size()).c_str());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::string request = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
  std::string reply;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return reply.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
}
