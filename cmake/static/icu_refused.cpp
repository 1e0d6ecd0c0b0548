// ICU's converter functions that libxml2 calls, for the programs that link
// libxml2 statically: Debian builds libxml2 with ICU, whose static archives
// would bring some 31 MB of conversion tables into each tool. libxml2 reads
// UTF-8, UTF-16 and ISO-8859-1 itself and asks glibc's iconv for every other
// encoding a document declares; only a name iconv does not know reaches ICU.
// Here no ICU converter ever opens, so such a document is refused as one in
// an unsupported encoding, as libxml2 refuses a name neither knows.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

U_CAPI UConverter* U_EXPORT2 ucnv_open(const char* converterName, UErrorCode* err) {
  (void)converterName;
  if (err != nullptr && U_SUCCESS(*err)) *err = U_FILE_ACCESS_ERROR;
  return nullptr;
}

U_CAPI void U_EXPORT2 ucnv_close(UConverter* converter) { (void)converter; }

U_CAPI void U_EXPORT2 ucnv_setToUCallBack(UConverter* converter, UConverterToUCallback newAction,
                                          const void* newContext, UConverterToUCallback* oldAction,
                                          const void** oldContext, UErrorCode* err) {
  (void)converter;
  (void)newAction;
  (void)newContext;
  (void)oldAction;
  (void)oldContext;
  if (err != nullptr && U_SUCCESS(*err)) *err = U_UNSUPPORTED_ERROR;
}

U_CAPI void U_EXPORT2 ucnv_setFromUCallBack(UConverter* converter, UConverterFromUCallback newAction,
                                            const void* newContext, UConverterFromUCallback* oldAction,
                                            const void** oldContext, UErrorCode* err) {
  (void)converter;
  (void)newAction;
  (void)newContext;
  (void)oldAction;
  (void)oldContext;
  if (err != nullptr && U_SUCCESS(*err)) *err = U_UNSUPPORTED_ERROR;
}

U_CAPI void U_EXPORT2 ucnv_convertEx(UConverter* targetCnv, UConverter* sourceCnv, char** target,
                                     const char* targetLimit, const char** source, const char* sourceLimit,
                                     UChar* pivotStart, UChar** pivotSource, UChar** pivotTarget,
                                     const UChar* pivotLimit, UBool reset, UBool flush, UErrorCode* pErrorCode) {
  (void)targetCnv;
  (void)sourceCnv;
  (void)target;
  (void)targetLimit;
  (void)source;
  (void)sourceLimit;
  (void)pivotStart;
  (void)pivotSource;
  (void)pivotTarget;
  (void)pivotLimit;
  (void)reset;
  (void)flush;
  if (pErrorCode != nullptr && U_SUCCESS(*pErrorCode)) *pErrorCode = U_UNSUPPORTED_ERROR;
}

U_CAPI void U_EXPORT2 UCNV_FROM_U_CALLBACK_STOP(const void* context, UConverterFromUnicodeArgs* fromUArgs,
                                                const UChar* codeUnits, int32_t length, UChar32 codePoint,
                                                UConverterCallbackReason reason, UErrorCode* err) {
  (void)context;
  (void)fromUArgs;
  (void)codeUnits;
  (void)length;
  (void)codePoint;
  (void)reason;
  (void)err;
}

U_CAPI void U_EXPORT2 UCNV_TO_U_CALLBACK_STOP(const void* context, UConverterToUnicodeArgs* toUArgs,
                                              const char* codeUnits, int32_t length, UConverterCallbackReason reason,
                                              UErrorCode* err) {
  (void)context;
  (void)toUArgs;
  (void)codeUnits;
  (void)length;
  (void)reason;
  (void)err;
}
