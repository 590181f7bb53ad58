// See base64.hpp. OpenSSL's EVP_EncodeBlock does the encoding.
#include "protocol/base64.hpp"

#include <openssl/evp.h>

namespace tarvel {

std::string base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, padding included; for example, 4 bytes
  // give 2 · 4 = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Cut to the count EVP_EncodeBlock returns.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tarvel
