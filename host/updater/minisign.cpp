/*
 * Decodes a public key and a signature file from Base64, then checks two Ed25519 signatures with
 * OpenSSL. The first covers the package, or its BLAKE2b-512 hash; the second covers the first
 * signature and the trusted comment. Decoding helpers report bad input by an empty result, which
 * the readers turn into a CommandError naming the part. The comment is returned after both checks
 * have passed, and the caller then asks whether it names the offered version.
 */
#include "host/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "host/command.h"

namespace tolvan::host::updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Strict Base64 (the standard alphabet, padded, no white space).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  // Empty text must go first: `back()` below needs a character, and the index `size() - 2` needs
  // two.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // EVP_DecodeBlock trims white space at the ends, so each character is checked here. A '=' before
  // the padding is refused too.
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!valid(text[i])) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  // The decoder writes three bytes for each four characters and counts padding as zero bytes.
  // "QQ==" gives n = 3 with padding 2, so one byte is kept.
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The lines of a decoded file, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> out;
  std::string current;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  // A last line without a line end still counts, and a final line end adds no empty line: "a\nb"
  // and "a\nb\n" both give two lines.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519Verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 hashes internally, so no digest is named; the message must then be given in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != out.size())
    throw CommandError("the signature could not be checked: BLAKE2b-512 is not available");
  return out;
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> keyId{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

PublicKey readPublicKey(std::string_view text) {
  const auto file = decodeBase64(text);
  if (!file) throw CommandError("the update public key is not valid Base64");
  const auto fileLines = lines(*file);
  if (fileLines.size() != 2 || !fileLines[0].starts_with("untrusted comment:"))
    throw CommandError("the update public key is not a minisign public key");
  const auto raw = decodeBase64(fileLines[1]);
  // 2 + 8 + 32 = 42 bytes. The size is tested first, so that the tag bytes exist when they are
  // read.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    throw CommandError("the update public key is not a minisign Ed25519 public key");
  PublicKey pk;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, pk.keyId.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, kPublicKeyBytes, pk.key.begin());
  return pk;
}

}  // namespace

std::string verifyMinisign(std::span<const std::uint8_t> data, std::string_view signature, std::string_view publicKey) {
  const PublicKey pk = readPublicKey(publicKey);

  const auto file = decodeBase64(signature);
  if (!file) throw CommandError("the update signature is not valid Base64");
  const auto sigLines = lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sigLines.size() != 4 || !sigLines[0].starts_with("untrusted comment:") || !sigLines[2].starts_with(kTrusted))
    throw CommandError("the update signature is not a minisign signature");
  const auto raw = decodeBase64(sigLines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes)
    throw CommandError("the update signature is not a minisign signature");
  const auto global = decodeBase64(sigLines[3]);
  if (!global || global->size() != kSignatureBytes)
    throw CommandError("the update signature's global signature is malformed");

  const bool legacy = (*raw)[0] == 'E' && (*raw)[1] == 'd';
  const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
  if (!legacy && !prehashed) throw CommandError("the update signature uses an unsupported algorithm");
  // The key id only gives a clearer failure text here; the signature check below is what ties the
  // package to the key.
  if (!std::equal(pk.keyId.begin(), pk.keyId.end(), raw->begin() + 2))
    throw CommandError("the update signature was made with another key (its key id does not match)");

  // A view into `raw`, past the 10 bytes of tag and key id; it is used until the end, so `raw`
  // must stay unchanged.
  const std::span<const std::uint8_t> sig(raw->data() + 2 + kKeyIdBytes, kSignatureBytes);
  bool good = false;
  if (prehashed) {
    const auto hash = blake2b512(data);
    good = ed25519Verify(pk.key, sig, hash);
  } else {
    good = ed25519Verify(pk.key, sig, data);
  }
  if (!good) throw CommandError("the update signature does not verify: the package is not the one signed");

  const std::string trustedComment = sigLines[2].substr(kTrusted.size());
  // The text joins without its prefix: "version:0.8.1" has 13 bytes, so the message is 64 + 13 =
  // 77 bytes.
  std::vector<std::uint8_t> globalMessage(sig.begin(), sig.end());
  globalMessage.insert(globalMessage.end(), trustedComment.begin(), trustedComment.end());
  if (!ed25519Verify(pk.key, *global, globalMessage))
    throw CommandError("the update signature's trusted comment does not verify");
  return trustedComment;
}

bool trustedCommentNamesVersion(std::string_view trustedComment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t start = 0;
  // `<=` lets an empty last field after a final tab be looked at; `substr` accepts a start equal
  // to the size.
  while (start <= trustedComment.size()) {
    const std::size_t tab = trustedComment.find('\t', start);
    const std::string_view field =
        trustedComment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // The whole field must match: "version:0.8.10" does not name 0.8.1.
    if (field == wanted) return true;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return false;
}

}  // namespace tolvan::host::updater
