// SHA-256 (FIPS 180-4) of a byte stream, the same however it is cut into
// pieces: what /V compares a copy read back from the medium with, and what
// the manifest a volume carries (SHA256SUMS) says of each file. Nettle's,
// which uses the processor's SHA instructions where it has them.
#pragma once

#include <nettle/sha2.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

namespace pako::base {

class sha256 {
 public:
  using digest_t = std::array<uint8_t, SHA256_DIGEST_SIZE>;

  sha256() { sha256_init(&ctx_); }
  void add(const void* data, size_t n) {
    sha256_update(&ctx_, n, static_cast<const uint8_t*>(data));
  }
  // The digest of what was added so far; adding may go on.
  digest_t digest() const {
    sha256_ctx copy = ctx_;
    digest_t d;
    sha256_digest(&copy, d.size(), d.data());
    return d;
  }
  // In lower-case hexadecimal, as sha256sum writes it.
  static std::string hex(const digest_t& d);

 private:
  sha256_ctx ctx_;
};

}  // namespace pako::base
