// What the stand-in serves, apart from the server itself: the synthetic installers' bytes and their
// digests, the grant tokens and the Ed25519 signature of the update archive.
#include "content.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace standin {
namespace {

constexpr std::size_t BLOCK = 64 * 1024;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The repeating pseudo-random block of one seed; each block of an installer is this block with its
// first eight bytes replaced by the block's number mixed with the seed, so no two blocks are equal.
const std::array<char, BLOCK>& pattern(std::uint64_t seed) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<std::array<char, BLOCK>>> blocks;
  std::lock_guard lock(mutex);
  auto& block = blocks[seed];
  if (!block) {
    block = std::make_unique<std::array<char, BLOCK>>();
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < BLOCK; i += 8) {
      std::uint64_t v = splitmix(state);
      std::memcpy(block->data() + i, &v, 8);
    }
  }
  return *block;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

namespace detail {

std::string digest_of(const Installer& installer) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < installer.size; offset += buffer.size()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), installer.size - offset));
    installer.fill(offset, buffer.data(), n);
    EVP_DigestUpdate(ctx, buffer.data(), n);
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hex(md, len);
}

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return hex(bytes, sizeof bytes);
}

// The base64 Ed25519 signature of `data` with the PEM private key in `key_file`.
std::string ed25519_signature(const std::filesystem::path& key_file, std::string_view data) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_file.c_str(), "r"), std::fclose);
  if (!file) throw std::runtime_error("cannot read the update key " + key_file.string());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                     EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("cannot sign with the update key " + key_file.string());
  }
  unsigned char text[4 * ((sizeof signature + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, signature, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

}  // namespace detail

void Installer::fill(std::uint64_t offset, char* out, std::size_t count) const {
  if (image) {
    std::memcpy(out, image->data() + offset, count);
    return;
  }
  const auto& block = pattern(seed);
  while (count > 0) {
    auto within = static_cast<std::size_t>(offset % BLOCK);
    std::size_t n = std::min(count, BLOCK - within);
    std::memcpy(out, block.data() + within, n);
    // The block number in the first eight bytes of every block.
    std::uint64_t number = (offset / BLOCK) ^ seed;
    for (std::size_t i = within; i < 8 && i < within + n; ++i) {
      out[i - within] = static_cast<char>((number >> (8 * i)) & 0xff);
    }
    out += n;
    offset += n;
    count -= n;
  }
}

}  // namespace standin
