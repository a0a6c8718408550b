/*
 * Carries out one blocking HTTPS GET and passes the response to the caller's hooks as it arrives.
 * fetch sets up a libcurl handle whose callbacks all work on one Transfer on its stack: body data
 * first triggers the single report of the head, then goes on piece by piece, while the progress
 * callback watches the stop flag. A hook ends the transfer by returning false, which is recorded
 * in the Transfer because libcurl itself only sees a failed write. Extra CA certificates are
 * loaded before the transfer and added to the TLS context when libcurl creates it.
 */
#include "host/updater/fetch.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tolvan::host::updater {
namespace {

// The state shared between fetch and the libcurl callbacks, which receive its address as a void
// pointer; it must stay in place until the transfer is over. The hooks and options are borrowed
// from the caller, and the certificates are released by fetch.
struct Transfer {
  CURL* easy = nullptr;
  const FetchHooks* hooks = nullptr;
  const FetchOptions* options = nullptr;
  std::vector<X509*> extraCerts;
  bool headSeen = false;
  bool stoppedByHook = false;
  char errorText[CURL_ERROR_SIZE] = "";
};

// Reads PEM certificates until none is left, and the caller must free each one. An empty path
// gives an empty list, which leaves the system's CA store as the only source of trust.
std::vector<X509*> loadCertificates(const std::filesystem::path& file) {
  std::vector<X509*> certs;
  if (file.empty()) return certs;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) throw std::runtime_error("cannot read the CA file " + file.string());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  return certs;
}

// Adds to the store libcurl has already filled, so the system's certificates stay valid. The store
// takes its own reference to each certificate, and the list keeps its own. The error queue is
// emptied because later TLS calls look at it to judge their own result.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  const auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return CURLE_OK;
}

// Runs the head hook at most once, however many pieces follow. False means that the hook refused
// and the transfer has to end.
bool reportHead(Transfer& t) {
  if (t.headSeen) return true;
  t.headSeen = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  // libcurl gives -1 when the server announced no size, which becomes an empty optional; an
  // announced size of 0 stays 0.
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (t.hooks->onHead && !t.hooks->onHead(status, announced)) {
    t.stoppedByHook = true;
    return false;
  }
  return true;
}

// libcurl takes any return value other than the number of bytes offered as a write error and ends
// the transfer, so returning 0 is how a hook's refusal gets through.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!reportHead(t)) return 0;
  if (n == 0) return 0;
  if (t.hooks->onPiece && !t.hooks->onPiece(std::span<const char>(data, n))) {
    t.stoppedByHook = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  // A value other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // fetch turns into its own text.
  return t.options->stop != nullptr && t.options->stop->load() ? 1 : 0;
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool isHttpsUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool hasScheme = curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  const bool hasHost = curl_url_get(h.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool ok = hasScheme && hasHost && std::string(scheme) == "https" && host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

FetchOutcome fetch(const std::string& url, const std::string& accept, const FetchOptions& options,
                   const FetchHooks& hooks) {
  FetchOutcome outcome;
  Transfer t;
  t.hooks = &hooks;
  t.options = &options;
  try {
    t.extraCerts = loadCertificates(options.extraCaFile);
  } catch (const std::exception& e) {
    outcome.error = e.what();
    return outcome;
  }
  // Declared before the easy handle and so destroyed after it: the certificates are freed once
  // libcurl can no longer call onSslContext.
  struct FreeCerts {
    std::vector<X509*>& certs;
    ~FreeCerts() {
      for (X509* c : certs) X509_free(c);
    }
  } freeCerts{t.extraCerts};

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) {
    outcome.error = "libcurl failed to start a transfer";
    return outcome;
  }
  t.easy = easy.get();
  CURL* e = easy.get();
  const std::string acceptHeader = "Accept: " + accept;
  // libcurl keeps only a pointer to this list, so it has to live until the transfer has ended.
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, acceptHeader.c_str()));

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.extraCerts.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t.extraCerts);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Tolvan updater");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default; without this line onProgress, and with it the stop
  // flag, would never be consulted.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (code == CURLE_OK) {
    // A response without a body has its head reported here.
    if (!reportHead(t)) {
      outcome.stoppedByHook = true;
      return outcome;
    }
    // An HTTP error such as 404 also ends up here, since libcurl counts it as a completed
    // transfer. Callers have to judge the status themselves.
    outcome.ok = true;
    return outcome;
  }
  outcome.stoppedByHook = t.stoppedByHook;
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    outcome.error = "the update was stopped";
  } else {
    outcome.error = curl_easy_strerror(code);
    if (t.errorText[0] != '\0') outcome.error += std::string(" (") + t.errorText + ")";
  }
  return outcome;
}

}  // namespace tolvan::host::updater
