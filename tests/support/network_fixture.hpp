#pragma once
// Helpers for tests that talk to a TlsServer: trusted clients, release sources, test bytes,
// a port nobody listens on, and a progress channel that keeps what it is given.

#include <cstdint>
#include <string>
#include <vector>

#include "download/release_source.hpp"
#include "core/records.hpp"
#include "platform/https.hpp"
#include "support/recording_channel.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {

// Client options that trust exactly the given test CA (default: shared_test_pki()).
platform::ClientOptions trusting(const TestPki& pki = shared_test_pki());

// A ReleaseSource for the server's URL that trusts its CA; throws when it cannot be made.
ReleaseSource source_for(const TlsServer& server, const TestPki& pki = shared_test_pki());

// n bytes that differ from seed to seed.
std::string test_bytes(std::size_t n, std::uint32_t seed);

// A port on 127.0.0.1 that was free a moment ago: connections to it are refused.
std::uint16_t closed_port();

// One ordinary request, once per process, before a test measures time or memory: the first TLS
// connection of a process loads the TLS stack (under Wine the certificate stores too), which
// takes up to seconds under load and megabytes that no short limit or memory bound is about.
// Throws when that request fails.
void load_tls_stack();

}  // namespace vesk::test
