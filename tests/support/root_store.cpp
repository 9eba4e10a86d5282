/*
 * Puts a test CA into the current user's ROOT store on Windows for as long as a TrustedRoot lives,
 * and does nothing elsewhere. The constructor decodes the PEM file and adds the certificate; the
 * decoded bytes it stores are what the destructor later uses to find and delete the same
 * certificate.
 */
#include "support/root_store.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace vesk::test {

#ifdef _WIN32

namespace {

HCERTSTORE open_user_root_store() {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) throw std::runtime_error("cannot open the user's ROOT store");
  return store;
}

}  // namespace

TrustedRoot::TrustedRoot(const std::filesystem::path& ca_pem) {
  std::string pem = read_text(ca_pem);
  DWORD size = 0;
  // With no output buffer, this call only checks the text and reports the decoded size.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    throw std::runtime_error("not a PEM certificate: " + ca_pem.string());
  std::vector<unsigned char> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = open_user_root_store();
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) throw std::runtime_error("cannot add " + ca_pem.string() + " to the ROOT store");
  // Set only after the certificate was added, so that der_ being non-empty means there is
  // something to take out.
  der_ = std::move(der);
}

TrustedRoot::~TrustedRoot() {
  // Empty after keep(), which is how a certificate stays in the store.
  if (der_.empty()) return;
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                       static_cast<DWORD>(der_.size()));
  // Opened directly, because open_user_root_store throws on failure and a destructor must not.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (wanted && store) {
    // Deleting frees the context it is given.
    if (PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted,
                                       nullptr))
      CertDeleteCertificateFromStore(found);
  }
  if (store) CertCloseStore(store, 0);
  if (wanted) CertFreeCertificateContext(wanted);
}

#else

TrustedRoot::TrustedRoot(const std::filesystem::path&) {}
TrustedRoot::~TrustedRoot() = default;

#endif

}  // namespace vesk::test
