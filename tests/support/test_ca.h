// A throwaway certificate authority for TLS on loopback, made at test time.
//
// The first call to testCa() makes, with OpenSSL, a CA key and a self-signed CA
// certificate, and a server key with a certificate signed by that CA for
// "localhost" and 127.0.0.1 (subject alternative names DNS:localhost and
// IP:127.0.0.1). All four are written as PEM files into a temp folder that lives
// until the process ends. Later calls give the same files.
//
// Trust the CA by handing `caCertFile` to the host (HostOptions::extraCaFile); a
// client that does not trust it refuses the servers that use `serverCertFile`.
#pragma once

#include <filesystem>

namespace tolvan::testing {

struct TestCa {
  std::filesystem::path folder;
  std::filesystem::path caCertFile;      // the CA certificate (PEM)
  std::filesystem::path caKeyFile;       // the CA private key (PEM)
  std::filesystem::path serverCertFile;  // the server certificate signed by the CA (PEM)
  std::filesystem::path serverKeyFile;   // the server private key (PEM)
};

// Made once per process, on first use; thread-safe. Throws std::runtime_error
// when OpenSSL fails.
const TestCa& testCa();

}  // namespace tolvan::testing
