// The service's HTTP client over HTTPS, for the certificate test (https_get_test.py):
//   https_get_probe get HOST:PORT PATH   prints the body, or the error (exit 1)
//   https_get_probe trust CERT.DER       adds a test root to the machine's root store
//   https_get_probe untrust CERT.DER     removes it again
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helper/time/http_get_win.h"

namespace {

int RootStore(const char* file, bool add) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> der((std::istreambuf_iterator<char>(in)), {});
  if (der.empty()) return std::printf("error: cannot read %s\n", file), 2;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return std::printf("error: open the root store: %lu\n", GetLastError()), 2;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  BOOL ok = FALSE;
  if (cert && add) {
    ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (cert) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = found ? CertDeleteCertificateFromStore(found) : TRUE;
  }
  if (cert) CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  if (!ok) return std::printf("error: %s the root: %lu\n", add ? "add" : "remove", GetLastError()), 2;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if ((command == "trust" || command == "untrust") && argc == 3) return RootStore(argv[2], command == "trust");
  if (command != "get" || argc != 4) return std::printf("usage: https_get_probe get HOST:PORT PATH\n"), 2;
  auto body = vexa::helper::HttpGet(argv[2], argv[3], std::chrono::seconds(10), vexa::helper::HttpScheme::kHttps);
  if (!body) return std::printf("error: %s\n", body.error().message.c_str()), 1;
  std::printf("body: %s\n", body->c_str());
  return 0;
}
