#include "internal/exchange/gmime_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/exchange/mail.hpp"

namespace tesk::exchange {
namespace {

bool gmimeIsLoaded() { return dlopen(kGMimeLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// A fresh process (the death test runs the test binary again) has not loaded
// GMime; reading a mail opens it, and the mail reads through it.
TEST(GMimeLibraryDeathTest, OpensOnFirstMail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (gmimeIsLoaded()) std::_Exit(1);
        auto mail = ReadMail(
            "From: Emisor <facturas@emisor.com.uy>\r\nSubject: =?UTF-8?B?RW52w61v?=\r\n"
            "Content-Type: text/xml; name=\"a.xml\"\r\n\r\n<a/>\r\n");
        if (!mail || !gmimeIsLoaded()) std::_Exit(2);
        if (mail->from != "facturas@emisor.com.uy" || mail->subject != "Envío") std::_Exit(3);
        if (mail->files.size() != 1 || mail->files[0].name != "a.xml") std::_Exit(4);
        std::_Exit(LoadGMime() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tesk::exchange
