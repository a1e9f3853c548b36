#pragma once
// How account passwords are kept: never the password nor the login digest
// (either lets a reader of the file log in), but a salted, slow key derived
// from the digest.
#include <cstdint>
#include <string>

// at least this many rounds; a stored value carries its own count
constexpr int kPasswordIterations = 50000;
constexpr char kPasswordScheme[] = "pbkdf2-sha256";

// lower-case hex MD5 of the lower-case hex MD5 of the decimal id followed by the password
std::string login_digest(int64_t id, const std::string& password);
// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" of the digest with a fresh salt; "" on failure
std::string password_store(const std::string& digest);
// same with a given salt (raw bytes) and count, for tests and re-derivation
std::string password_store(const std::string& digest, const std::string& salt, int iterations);
bool password_is_stored_form(const std::string& stored);
// true when the request's digest matches what is stored for the account;
// a value not in the stored form is the plain password of an older file,
// checked through the digest of id and that password
bool password_check(const std::string& stored, int64_t id, const std::string& digest);
// true only when stored is in the stored form and derived from secret itself
// (a configured device password); compared in constant time
bool password_matches(const std::string& stored, const std::string& secret);
