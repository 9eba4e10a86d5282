#pragma once
// A real nginx serving a folder over HTTPS on 127.0.0.1 with the development certificate.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vesk::test {

struct AccessLogEntry {
  std::string method;
  std::string uri;
  int status = 0;
  std::string range;  // the request's Range header, "-" when absent
  std::string cache_control;
  std::string event;  // X-Vesk-Event
  std::uint64_t body_bytes = 0;      // bytes of the response body sent
  std::uint64_t request_length = 0;  // bytes of the request, head and body
};

class Nginx {
 public:
  // Serves root on 127.0.0.1:port over HTTPS; POSTs to /events/ are answered with 204.
  // Under Wine nginx is still the host's own program.
  // With limit_rate (nginx's own form, "2m"), every response is sent at most that fast.
  Nginx(std::filesystem::path root, int port, std::string limit_rate = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::vector<AccessLogEntry> access_log() const;
  void clear_log() const;
  int port() const { return port_; }

 private:
  TempDir prefix_;
  std::filesystem::path root_;
  int port_;
  int pid_ = -1;  // POSIX; under Wine nginx is found through its pid file
};

// The development PKI folder of this build (certificate, key, release secret).
std::filesystem::path pki();
// The port of a built-in https://HOST:PORT setting.
int port_of(const std::string& url);

}  // namespace vesk::test
