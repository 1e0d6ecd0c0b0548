#include "internal/sys/curl_library.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tesk::sys {
namespace {

bool curlIsLoaded() { return dlopen(kCurlLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// A fresh process (the death test runs the test binary again) has not loaded
// libcurl; the first call that needs it opens it, and calls go through.
TEST(CurlLibraryDeathTest, OpensOnFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (curlIsLoaded()) std::_Exit(1);
        CURLU* u = curl_url();
        if (u == nullptr || !curlIsLoaded()) std::_Exit(2);
        if (curl_url_set(u, CURLUPART_URL, "https://example.org:8443/a?b=c", 0) != CURLUE_OK) std::_Exit(3);
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || std::strcmp(host, "example.org") != 0) {
          std::_Exit(4);
        }
        curl_free(host);
        curl_url_cleanup(u);
        std::_Exit(LoadCurl() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurlLibrary, ErrorTextsComeFromTheLibrary) {
  ASSERT_TRUE(LoadCurl());
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "Couldn't resolve host name");
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, "not a url", 0);
  EXPECT_NE(rc, CURLUE_OK);
  EXPECT_NE(std::string(curl_url_strerror(rc)), "");
  curl_url_cleanup(u);
}

}  // namespace
}  // namespace tesk::sys
