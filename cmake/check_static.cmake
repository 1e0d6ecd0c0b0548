# Run after linking a tool: fails when the program still needs a shared
# library it is meant to link from its static archive (a package linking,
# say, OpenSSL::Crypto instead of tesk_crypto would load a second copy of
# the library beside the static one). Usage:
#   cmake -DPROGRAM=<file> -P cmake/check_static.cmake
execute_process(COMMAND readelf -d "${PROGRAM}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${out}")
foreach(lib IN LISTS needed)
  if(lib MATCHES "\\[lib(crypto|ssl|xml2|xmlsec1|xmlsec1-openssl|xslt|icu[a-z]*|lzma|re2|gmp|gmpxx|z|fmt|sqlite3|png16|jpeg|idn2|unistring)\\.so")
    message(FATAL_ERROR "${PROGRAM} needs ${lib}: link it through its tesk_* target (top CMakeLists.txt)")
  endif()
endforeach()
