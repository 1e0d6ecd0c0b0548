#include "internal/sys/curl_library.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/sys/http.hpp"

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

// On a host without the library, a call says that the HTTP client cannot
// start, and why.
TEST(CurlLibraryDeathTest, WithoutTheLibraryNoCallStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseCurlLibraryFile("libtesk-absent.so.4");
        auto started = StartHTTPClient();
        auto called = Do(base::Context::Background(), {"POST", "https://example.org/ws", {}, "x"});
        if (started || called) std::_Exit(1);
        if (!base::Is(started.error(), ErrNoHTTPClient) || !base::Is(called.error(), ErrNoHTTPClient)) std::_Exit(2);
        std::fprintf(stderr, "%s\n", called.error().message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Post \"https://example.org/ws\": cannot start the HTTP client: cannot load libtesk-absent.so.4: ");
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
