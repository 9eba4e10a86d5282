/*
 * Writes a configuration into a private prefix folder, starts nginx on it and returns from the
 * constructor only once the port accepts connections. On POSIX nginx is a direct child, watched
 * and stopped through pid_; under Wine it is a daemon known by its pid file. Its access log is the
 * channel back to the tests: the format written in the constructor and the parser in access_log()
 * must agree field by field.
 */
#include "support/nginx.hpp"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/host.hpp"
#include "support/sockets.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

bool port_open(int port) { return net::accepts_connections(static_cast<std::uint16_t>(port)); }

// A root nginx would otherwise switch its workers to an unprivileged user, who may have no access
// to the test's folders; the configuration then names root instead.
bool running_as_root() {
#ifdef _WIN32
  // nginx is a program of the host, run by the host's user.
  return run_host_tool({"/usr/bin/id", "-u"}).out == "0\n";
#else
  return geteuid() == 0;
#endif
}

std::string log_text(const fs::path& path) {
  std::ifstream log(path);
  std::stringstream s;
  s << log.rdbuf();
  return s.str();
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

Nginx::Nginx(fs::path root, int port, std::string limit_rate)
    : root_(std::move(root)), port_(port) {
  fs::path conf = prefix_ / "nginx.conf";
  fs::create_directories(prefix_ / "logs");
  std::ofstream out(conf);
  // Paths in the text go through host_path() because nginx reads them as a host program. The temp
  // paths are set so that nginx stays inside the prefix and not in its built-in folders.
  out << (running_as_root() ? "user root root;\n" : "") << "worker_processes 1;\n"
      << "error_log " << host_path(prefix_ / "logs" / "error.log") << " warn;\n"
      << "pid " << host_path(prefix_ / "nginx.pid") << ";\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  types { application/json json; application/zip zip; }\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format vesk '$request_method\\t$uri\\t$status\\t$http_range\\t"
         "$http_cache_control\\t$http_x_vesk_event\\t$body_bytes_sent\\t$request_length';\n"
      << "  access_log " << host_path(prefix_ / "logs" / "access.log") << " vesk;\n"
      << "  client_body_temp_path " << host_path(prefix_ / "body") << ";\n"
      << "  proxy_temp_path " << host_path(prefix_ / "proxy") << ";\n"
      << "  fastcgi_temp_path " << host_path(prefix_ / "fastcgi") << ";\n"
      << "  uwsgi_temp_path " << host_path(prefix_ / "uwsgi") << ";\n"
      << "  scgi_temp_path " << host_path(prefix_ / "scgi") << ";\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << " ssl;\n"
      << "    ssl_certificate " << host_path(pki() / "server.pem") << ";\n"
      << "    ssl_certificate_key " << host_path(pki() / "server.key") << ";\n"
      << "    root " << host_path(root_) << ";\n"
      << (limit_rate.empty() ? "" : "    limit_rate " + limit_rate + ";\n")
      << "    location /events/ { return 204; }\n"
      << "  }\n"
      << "}\n";
  // Flushes the text to disk before nginx reads it.
  out.close();

  std::string conf_s = host_path(conf), prefix_s = host_path(prefix_.path());
#ifdef _WIN32
  // A Unix program started from Wine is not Wine's child: nginx runs as a daemon and is
  // stopped through its pid file.
  auto started = run_host_tool({"/usr/sbin/nginx", "-p", prefix_s, "-c", conf_s});
  if (started.status != 0)
    throw std::runtime_error("nginx ended: " + started.err + log_text(prefix_ / "logs" / "error.log"));
  // Up to 200 tries with pauses of 25 ms, about 5 seconds in all.
  for (int i = 0; i < 200; ++i) {
    if (port_open(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nginx did not start listening");
#else
  // Without "daemon off" nginx would fork away and the spawned process would end, leaving pid_
  // useless for waiting and signals.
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
    // An early end, for example on a port already taken, is reported at once with the error log.
    // The child is reaped by this call, so pid_ is cleared.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx ended: " + log_text(prefix_ / "logs" / "error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nginx did not start listening");
#endif
}

Nginx::~Nginx() {
#ifdef _WIN32
  // Without a pid file there is nothing to stop. Otherwise the shell asks for a graceful end,
  // tests with kill -0 for up to 250 pauses of 0.02 s, about 5 seconds, and then kills.
  run_host_tool({"/bin/sh", "-c",
                 "p=$(cat \"$1\" 2>/dev/null) || exit 0; kill -QUIT $p; i=0;"
                 "while kill -0 $p 2>/dev/null && [ $i -lt 250 ]; do sleep 0.02; i=$((i+1)); done;"
                 "kill -KILL $p 2>/dev/null; exit 0",
                 "sh", host_path(prefix_ / "nginx.pid")});
#else
  if (pid_ > 0) {
    // SIGQUIT lets nginx finish open requests. After about 5 seconds SIGKILL follows, and the
    // blocking waitpid leaves no zombie.
    kill(pid_, SIGQUIT);
    int status;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
#endif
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
    // The log format has eight fields parted by tabs, and nginx writes "-" for an absent header,
    // so a shorter line is incomplete and is skipped.
    if (f.size() < 8) continue;
    out.push_back({f[0], f[1], std::stoi(f[2]), f[3], f[4], f[5], std::stoull(f[6]),
                   std::stoull(f[7])});
  }
  return out;
}

void Nginx::clear_log() const {
  // nginx keeps the log open for appending, so emptying the file in place works without a restart;
  // its next line lands at the start.
  std::ofstream(prefix_ / "logs" / "access.log", std::ios::trunc);
}

}  // namespace vesk::test
