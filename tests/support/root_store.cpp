#include "support/root_store.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vesk::test {

#ifdef _WIN32

void trust_in_user_root_store(const std::filesystem::path& ca_pem) {
  std::string pem = read_text(ca_pem);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    throw std::runtime_error("not a PEM certificate: " + ca_pem.string());
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) throw std::runtime_error("cannot open the user's ROOT store");
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) throw std::runtime_error("cannot add " + ca_pem.string() + " to the ROOT store");
}

#else

void trust_in_user_root_store(const std::filesystem::path&) {}

#endif

}  // namespace vesk::test
