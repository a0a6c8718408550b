/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM files. Made
 * does the work in its constructor: the CA key and certificate come first, because the server
 * certificate takes its issuer name, key identifier and signature from them. OpenSSL return values
 * go through check or a null test, and failures end in fail, which throws. The smart pointers free
 * the keys, certificates and files on that path too.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace tolvan::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// show a stale one.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char detail[256] = "";
  if (code != 0) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("test CA: " + what + (code != 0 ? std::string(": ") + detail : std::string()));
}

// OpenSSL signals failure with 0 or a negative number. Success may be more than 1: X509_sign
// returns the signature's length.
void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid" be computed from the subject's and issuer's
  // certificates, so the subject's public key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + value);
  check(X509_add_ext(cert, ext, -1), "add extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, named `commonName`, valid from a day ago for a
// year. `issuer` null: self-signed with `subjectKey`.
CertPtr newCert(EVP_PKEY* subjectKey, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) fail("X509_new");
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), subjectKey), "public key");
  // This points into the certificate itself, so the entries added below change it directly and
  // nothing has to be set back or freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvan tests"), -1,
                                   -1, 0),
        "name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                   -1, 0),
        "name");
  // When self-signed, the certificate is its own issuer, so its subject name must be complete
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copied from the issuer's subject key identifier, which the CA certificate received when it
    // was made. With "always", a missing identifier is an error.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : subjectKey, EVP_sha256()), "sign");
  return cert;
}

using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

FilePtr openForWrite(const std::filesystem::path& file) {
  FilePtr f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error("test CA: cannot write " + file.string());
  return f;
}

void writeKey(const std::filesystem::path& file, EVP_PKEY* key) {
  FilePtr f = openForWrite(file);
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
}

void writeCert(const std::filesystem::path& file, X509* cert) {
  FilePtr f = openForWrite(file);
  check(PEM_write_X509(f.get(), cert), "write certificate");
}

// The folder is a member, so the files live exactly as long as this object. If a step in the
// constructor throws, the folder is removed again.
struct Made {
  TempDir dir;
  TestCa ca;

  Made() {
    ca.folder = dir.path();
    ca.caCertFile = dir.path() / "ca.pem";
    ca.caKeyFile = dir.path() / "ca-key.pem";
    ca.serverCertFile = dir.path() / "server.pem";
    ca.serverKeyFile = dir.path() / "server-key.pem";

    KeyPtr caKey = newKey();
    CertPtr caCert = newCert(caKey.get(), "Tolvan Test CA", 1, nullptr, nullptr);
    KeyPtr serverKey = newKey();
    CertPtr serverCert = newCert(serverKey.get(), "localhost", 2, caCert.get(), caKey.get());

    writeKey(ca.caKeyFile, caKey.get());
    writeCert(ca.caCertFile, caCert.get());
    writeKey(ca.serverKeyFile, serverKey.get());
    writeCert(ca.serverCertFile, serverCert.get());
  }
};

}  // namespace

const TestCa& testCa() {
  // If construction throws, the static stays uninitialised and the next call tries again with a
  // new folder.
  static const Made made;
  return made.ca;
}

}  // namespace tolvan::testing
