#pragma once
// Trust for test CAs beyond ClientOptions::ca_file. On Windows the HTTPS client checks a
// ca_file itself only after the handshake, and Wine sends the request before that check can
// stop it; a CA in the user's root store makes the handshake itself refuse every other CA.
// Nothing to do on POSIX, where the client hands the file to TLS.

#include <filesystem>
#include <vector>

namespace vesk::test {

// Adds a PEM certificate to the current user's ROOT store (a test Wine prefix only) and takes
// it out again when it goes, unless kept: every test process makes CAs of its own, and a store
// that grew with each of them would be read in full by every later process's first handshake.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::filesystem::path& ca_pem);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  void keep() { der_.clear(); }

 private:
  std::vector<unsigned char> der_;
};

}  // namespace vesk::test
