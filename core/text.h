#pragma once
#include <cstdint>
#include <string>

// Base64 (standard alphabet), character-set conversion through iconv, and the
// string conversions called wherever a text crosses a boundary. No state; safe
// from any thread.

std::string base64_encode(const std::string& data);
// Empty for empty input, for a character outside the alphabet before the first
// "=", and for a text that decodes to no byte. Padding is not required.
std::string base64_decode(const std::string& text);
// NUL-terminated Base64 of in_size bytes into out; null when in_size is negative
// or above 1073741822, or out_size is not larger than the text's length.
char* b64_encode_into(char* out, int out_size, const uint8_t* in, int in_size);
// Bytes written (at most out_size), or -1 for a character outside the alphabet
// before the first "=" or the end.
int b64_decode_into(uint8_t* out, const char* in, int out_size);

// Empty when len is 0, the converter cannot be opened, or the input holds an
// invalid or incomplete sequence.
std::string charset_convert(const std::string& from, const std::string& to, const char* data,
                            unsigned long len);
std::string gb2312_utf8(const std::string& text);
std::string utf8_gb2312(const std::string& text);
// One conversion into a zero-filled caller buffer; the last byte is kept for the
// terminating NUL. 0, or -1 on an unknown character set, bad input or a buffer
// too small.
int code2code(const char* from, const char* to, const char* in, unsigned long in_len, char* out,
              unsigned long out_len);
int unicode_gb2312(const char* in, unsigned long in_len, char* out, unsigned long out_len);
int gb2312_unicode(const char* in, unsigned long in_len, char* out, unsigned long out_len);
// Wide-text forms exist for the Windows build only; here they give empty texts.
std::string unicode_gb2312(const std::wstring& text);
std::wstring gb2312_unicode(const std::string& text);

// Code-page / display / UTF-8 conversions; the Linux server keeps every text
// as it is, but the calls stay at each boundary.
std::string ta2w(const std::string& text);
std::string tw2a(const std::string& text);
std::string tu2w(const std::string& text);
std::string tw2u(const std::string& text);
