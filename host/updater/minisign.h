// Verification of minisign signatures (Ed25519, with BLAKE2b-512 for the prehashed
// kind), as the update channel uses them.
//
// The public key is the Base64 text of a minisign public-key file: an untrusted
// comment line, then a line holding Base64 of the algorithm tag "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. The signature is the Base64 text of a
// minisign signature file, four lines:
//   untrusted comment: <text>
//   Base64 of: algorithm ("Ed" legacy: over the bytes; "ED" prehashed: over their
//              BLAKE2b-512 hash), the 8-byte key id, the 64-byte signature
//   trusted comment: <text>
//   Base64 of: the 64-byte global signature over the signature bytes followed by
//              the trusted comment's text
//
// A signature is good only when every part holds: both texts decode, the key ids
// match, the signature verifies over the data, and the global signature verifies
// over the trusted comment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvan::host::updater {

// Checks `signature` over `data` with `publicKey`. Gives the trusted comment's
// text; throws CommandError naming what failed otherwise.
std::string verifyMinisign(std::span<const std::uint8_t> data, std::string_view signature, std::string_view publicKey);

// Whether the trusted comment binds `version`: one of its tab-separated fields is
// exactly "version:<version>".
bool trustedCommentNamesVersion(std::string_view trustedComment, std::string_view version);

}  // namespace tolvan::host::updater
