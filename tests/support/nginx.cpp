#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace fs = std::filesystem;

namespace {
bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

fs::path pki() {
  fs::path dir = VESK_TEST_PKI;
  if (dir.empty() || !fs::exists(dir / "server.pem"))
    throw std::runtime_error("no development PKI: configure with -DVESK_TEST_PKI");
  return dir;
}

int port_of(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos || colon < 6) return 443;
  return std::stoi(url.substr(colon + 1));
}

Nginx::Nginx(fs::path root, int port) : root_(std::move(root)), port_(port) {
  fs::path conf = prefix_ / "nginx.conf";
  fs::create_directories(prefix_ / "logs");
  std::ofstream out(conf);
  out << (geteuid() == 0 ? "user root root;\n" : "") << "worker_processes 1;\n"
      << "error_log " << (prefix_ / "logs" / "error.log").string() << " warn;\n"
      << "pid " << (prefix_ / "nginx.pid").string() << ";\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  types { application/json json; application/zip zip; }\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format vesk '$request_method\\t$uri\\t$status\\t$http_range\\t"
         "$http_cache_control\\t$http_x_vesk_event\\t$body_bytes_sent\\t$request_length';\n"
      << "  access_log " << (prefix_ / "logs" / "access.log").string() << " vesk;\n"
      << "  client_body_temp_path " << (prefix_ / "body").string() << ";\n"
      << "  proxy_temp_path " << (prefix_ / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (prefix_ / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (prefix_ / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (prefix_ / "scgi").string() << ";\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << " ssl;\n"
      << "    ssl_certificate " << (pki() / "server.pem").string() << ";\n"
      << "    ssl_certificate_key " << (pki() / "server.key").string() << ";\n"
      << "    root " << root_.string() << ";\n"
      << "    location /events/ { return 204; }\n"
      << "  }\n"
      << "}\n";
  out.close();

  std::string conf_s = conf.string(), prefix_s = prefix_.path().string();
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix_s, "-c", conf_s,
                                   "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start nginx");
  for (int i = 0; i < 200; ++i) {
    if (port_open(port_)) return;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(prefix_ / "logs" / "error.log");
      std::stringstream s;
      s << log.rdbuf();
      throw std::runtime_error("nginx ended: " + s.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nginx did not start listening");
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    kill(pid_, SIGQUIT);
    int status;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::vector<AccessLogEntry> Nginx::access_log() const {
  // nginx writes each line when the request ends; a short pause lets the last one land.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(prefix_ / "logs" / "access.log");
  std::vector<AccessLogEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) f.push_back(field);
    if (f.size() < 8) continue;
    out.push_back({f[0], f[1], std::stoi(f[2]), f[3], f[4], f[5], std::stoull(f[6]),
                   std::stoull(f[7])});
  }
  return out;
}

void Nginx::clear_log() const {
  std::ofstream(prefix_ / "logs" / "access.log", std::ios::trunc);
}

}  // namespace vesk::test
