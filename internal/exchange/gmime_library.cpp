/*
 * Opens the GMime shared library at run time and resolves a fixed list of GMime, GLib and GObject
 * functions into one table of pointers, built once and kept for the process. The same X-macro list
 * declares each pointer field with the type of its declaration in <gmime/gmime.h> and looks each
 * one up by its name. Functions with those same names are then defined here and forward through
 * the table, so calling code uses GMime as usual. LoadGMime must succeed before any forwarder
 * runs; a forwarder reached after a failed load prints the loader's reason and aborts.
 */
#include "internal/exchange/gmime_library.hpp"

#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/sys/dynamic_library.hpp"

// Every function tesk calls, GLib's and GObject's (reached through GMime's
// own dependencies) included.
#define TESK_GMIME_FUNCTIONS(X)                    \
  X(g_free)                                        \
  X(g_object_unref)                                \
  X(g_type_check_instance_cast)                    \
  X(g_type_check_instance_is_a)                    \
  X(g_mime_init)                                   \
  X(g_mime_content_type_get_mime_type)             \
  X(g_mime_data_wrapper_get_stream)                \
  X(g_mime_header_get_raw_value)                   \
  X(g_mime_header_get_value)                       \
  X(g_mime_header_list_get_header)                 \
  X(g_mime_message_get_mime_part)                  \
  X(g_mime_message_part_get_message)               \
  X(g_mime_message_part_get_type)                  \
  X(g_mime_multipart_get_count)                    \
  X(g_mime_multipart_get_part)                     \
  X(g_mime_multipart_get_type)                     \
  X(g_mime_object_get_content_disposition_parameter) \
  X(g_mime_object_get_content_type)                \
  X(g_mime_object_get_content_type_parameter)      \
  X(g_mime_object_get_header_list)                 \
  X(g_mime_object_get_type)                        \
  X(g_mime_object_write_to_stream)                 \
  X(g_mime_parser_construct_message)               \
  X(g_mime_parser_new_with_stream)                 \
  X(g_mime_parser_options_free)                    \
  X(g_mime_parser_options_new)                     \
  X(g_mime_parser_options_set_warning_callback)    \
  X(g_mime_parser_set_format)                      \
  X(g_mime_part_get_content)                       \
  X(g_mime_part_get_type)                          \
  X(g_mime_stream_mem_new)                         \
  X(g_mime_stream_mem_new_with_buffer)             \
  X(g_mime_stream_read)                            \
  X(g_mime_stream_reset)                           \
  X(internet_address_list_get_address)             \
  X(internet_address_list_length)                  \
  X(internet_address_list_parse)                   \
  X(internet_address_mailbox_get_addr)             \
  X(internet_address_mailbox_get_type)

namespace tesk::exchange {
namespace {

// The functions of the opened library, or why it could not be opened.
struct GMime {
  std::string error;  // empty once every function is found
// decltype(&::name) takes the pointer type from the header's declaration of name, so each field
// carries exactly the signature callers and forwarders use; every pointer starts null.
#define TESK_GMIME_POINTER(name) decltype(&::name) name = nullptr;
  TESK_GMIME_FUNCTIONS(TESK_GMIME_POINTER)
#undef TESK_GMIME_POINTER

  bool ok() const { return error.empty(); }
};

// Looks up every name in the list, each into its matching field of g, then takes the library's
// error as the result's error; an empty error is what ok() reads as success.
GMime open() {
  GMime g;
  sys::DynamicLibrary lib(kGMimeLibrary);
#define TESK_GMIME_FIND(name) lib.Find(#name, g.name);
  TESK_GMIME_FUNCTIONS(TESK_GMIME_FIND)
#undef TESK_GMIME_FIND
  g.error = lib.error();
  return g;
}

// A function-local static is initialised once even when threads reach it together, so the library
// is opened at most once; a failed open is remembered and later calls see the same error without
// retrying.
const GMime& loaded() {
  static const GMime g = open();
  return g;
}

// The library's functions for the forwarders below; a call without the
// library is a fault of the caller, which must check LoadGMime first.
const GMime& gmime() {
  // Every forwarder passes through this check; aborting here keeps a null function pointer from
  // being called after the load failed.
  const GMime& g = loaded();
  if (!g.ok()) {
    std::fprintf(stderr, "tesk: GMime called without the library: %s\n", g.error.c_str());
    std::abort();
  }
  return g;
}

}  // namespace

// Returns the error kept from the single attempt to open, so callers may call it repeatedly and
// nothing is opened again.
base::Status LoadGMime() {
  if (!loaded().ok()) return base::Fail(base::Error(loaded().error));
  return base::Ok();
}

}  // namespace tesk::exchange

// GMime's, GLib's and GObject's own entry points, forwarding to the opened
// library. They are hidden from the dynamic symbol table, so a program that
// also links GMime (a test) keeps the libraries' own calls within them.
using tesk::exchange::gmime;

#pragma GCC visibility push(hidden)

// Memory and objects the library returns are released through its own g_free and g_object_unref,
// reached through the table like every other call.
void g_free(gpointer mem) { gmime().g_free(mem); }
void g_object_unref(gpointer object) { gmime().g_object_unref(object); }
// The GObject cast and is-a macros, such as GMIME_IS_PART and GMIME_PART, expand to these checks,
// so they need forwarders even though no code names them directly.
GTypeInstance* g_type_check_instance_cast(GTypeInstance* instance, GType iface_type) {
  return gmime().g_type_check_instance_cast(instance, iface_type);
}
gboolean g_type_check_instance_is_a(GTypeInstance* instance, GType iface_type) {
  return gmime().g_type_check_instance_is_a(instance, iface_type);
}

// The mail reader calls g_mime_init once before parsing; it too goes through the table.
void g_mime_init(void) { gmime().g_mime_init(); }
char* g_mime_content_type_get_mime_type(GMimeContentType* content_type) {
  return gmime().g_mime_content_type_get_mime_type(content_type);
}
GMimeStream* g_mime_data_wrapper_get_stream(GMimeDataWrapper* wrapper) {
  return gmime().g_mime_data_wrapper_get_stream(wrapper);
}
const char* g_mime_header_get_raw_value(GMimeHeader* header) { return gmime().g_mime_header_get_raw_value(header); }
const char* g_mime_header_get_value(GMimeHeader* header) { return gmime().g_mime_header_get_value(header); }
GMimeHeader* g_mime_header_list_get_header(GMimeHeaderList* headers, const char* name) {
  return gmime().g_mime_header_list_get_header(headers, name);
}
GMimeObject* g_mime_message_get_mime_part(GMimeMessage* message) {
  return gmime().g_mime_message_get_mime_part(message);
}
GMimeMessage* g_mime_message_part_get_message(GMimeMessagePart* part) {
  return gmime().g_mime_message_part_get_message(part);
}
// The *_get_type functions supply the GType values the type-check macros compare against.
GType g_mime_message_part_get_type(void) { return gmime().g_mime_message_part_get_type(); }
int g_mime_multipart_get_count(GMimeMultipart* multipart) { return gmime().g_mime_multipart_get_count(multipart); }
GMimeObject* g_mime_multipart_get_part(GMimeMultipart* multipart, int index) {
  return gmime().g_mime_multipart_get_part(multipart, index);
}
GType g_mime_multipart_get_type(void) { return gmime().g_mime_multipart_get_type(); }
const char* g_mime_object_get_content_disposition_parameter(GMimeObject* object, const char* name) {
  return gmime().g_mime_object_get_content_disposition_parameter(object, name);
}
GMimeContentType* g_mime_object_get_content_type(GMimeObject* object) {
  return gmime().g_mime_object_get_content_type(object);
}
const char* g_mime_object_get_content_type_parameter(GMimeObject* object, const char* name) {
  return gmime().g_mime_object_get_content_type_parameter(object, name);
}
GMimeHeaderList* g_mime_object_get_header_list(GMimeObject* object) {
  return gmime().g_mime_object_get_header_list(object);
}
GType g_mime_object_get_type(void) { return gmime().g_mime_object_get_type(); }
// Writing an object to a stream turns it back into bytes, as the mail reader does to get an
// embedded message's raw text.
ssize_t g_mime_object_write_to_stream(GMimeObject* object, GMimeFormatOptions* options, GMimeStream* stream) {
  return gmime().g_mime_object_write_to_stream(object, options, stream);
}
GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options) {
  return gmime().g_mime_parser_construct_message(parser, options);
}
GMimeParser* g_mime_parser_new_with_stream(GMimeStream* stream) {
  return gmime().g_mime_parser_new_with_stream(stream);
}
void g_mime_parser_options_free(GMimeParserOptions* options) { gmime().g_mime_parser_options_free(options); }
GMimeParserOptions* g_mime_parser_options_new(void) { return gmime().g_mime_parser_options_new(); }
// The callback and its user data go straight to the loaded library, which then calls the caller's
// function directly, not through this file.
void g_mime_parser_options_set_warning_callback(GMimeParserOptions* options, GMimeParserWarningFunc warning_cb,
                                                gpointer user_data) {
  gmime().g_mime_parser_options_set_warning_callback(options, warning_cb, user_data);
}
void g_mime_parser_set_format(GMimeParser* parser, GMimeFormat format) {
  gmime().g_mime_parser_set_format(parser, format);
}
GMimeDataWrapper* g_mime_part_get_content(GMimePart* mime_part) { return gmime().g_mime_part_get_content(mime_part); }
GType g_mime_part_get_type(void) { return gmime().g_mime_part_get_type(); }
GMimeStream* g_mime_stream_mem_new(void) { return gmime().g_mime_stream_mem_new(); }
GMimeStream* g_mime_stream_mem_new_with_buffer(const char* buffer, size_t len) {
  return gmime().g_mime_stream_mem_new_with_buffer(buffer, len);
}
// Returns the number of bytes read, zero or less at the end or on error; the mail reader loops
// until then.
ssize_t g_mime_stream_read(GMimeStream* stream, char* buf, size_t len) {
  return gmime().g_mime_stream_read(stream, buf, len);
}
int g_mime_stream_reset(GMimeStream* stream) { return gmime().g_mime_stream_reset(stream); }
InternetAddress* internet_address_list_get_address(InternetAddressList* list, int index) {
  return gmime().internet_address_list_get_address(list, index);
}
int internet_address_list_length(InternetAddressList* list) { return gmime().internet_address_list_length(list); }
InternetAddressList* internet_address_list_parse(GMimeParserOptions* options, const char* str) {
  return gmime().internet_address_list_parse(options, str);
}
const char* internet_address_mailbox_get_addr(InternetAddressMailbox* mailbox) {
  return gmime().internet_address_mailbox_get_addr(mailbox);
}
// Needed by INTERNET_ADDRESS_IS_MAILBOX, which tells a single mailbox from a group address.
GType internet_address_mailbox_get_type(void) { return gmime().internet_address_mailbox_get_type(); }

#pragma GCC visibility pop
