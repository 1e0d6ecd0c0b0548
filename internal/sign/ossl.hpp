// Owning pointers for the OpenSSL objects package sign handles, so that
// every path out of a function frees what it made. Internal to package sign.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/base/owned.hpp"

namespace tesk::sign {

using pkeyPtr = std::unique_ptr<EVP_PKEY, base::FreeWith<EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, base::FreeWith<X509_free>>;
using pkcs12Ptr = std::unique_ptr<PKCS12, base::FreeWith<PKCS12_free>>;
using p8infPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using cipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, base::FreeWith<EVP_CIPHER_CTX_free>>;

}  // namespace tesk::sign
