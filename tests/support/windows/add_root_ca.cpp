// add-root-ca CA.pem: trusts a test CA in the current user's ROOT store of a Wine prefix
// (scripts/test-windows, once per prefix, for the build's development CA).
#include <cstdio>
#include <exception>

#include "support/root_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vesk-add-root-ca CA.pem\n", stderr);
    return 2;
  }
  try {
    vesk::test::TrustedRoot(argv[1]).keep();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-add-root-ca: %s\n", e.what());
    return 1;
  }
  return 0;
}
