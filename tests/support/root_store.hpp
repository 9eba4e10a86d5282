#pragma once
// Trust for test CAs beyond ClientOptions::ca_file. On Windows the HTTPS client checks a
// ca_file itself only after the handshake, and Wine sends the request before that check can
// stop it; a CA in the user's root store makes the handshake itself refuse every other CA.
// Nothing to do on POSIX, where the client hands the file to TLS.

#include <filesystem>

namespace vesk::test {

// Adds the PEM certificate to the current user's ROOT store (a test Wine prefix only).
void trust_in_user_root_store(const std::filesystem::path& ca_pem);

}  // namespace vesk::test
