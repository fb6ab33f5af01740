// What the stand-in's server takes from content.cpp: installer digests, grant tokens and the
// update archive's signature.
#pragma once

#include "service.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace standin::detail {

// The SHA-256 of an installer's bytes, in lower-case hexadecimal.
std::string digest_of(const Installer& installer);
// A fresh one-time download token.
std::string random_token();
// The base64 Ed25519 signature of `data` with the PEM private key in `key_file`.
std::string ed25519_signature(const std::filesystem::path& key_file, std::string_view data);

}  // namespace standin::detail
