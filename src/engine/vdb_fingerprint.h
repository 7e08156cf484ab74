#pragma once
// The signed "fingerprint" file published with the virus bases: a text of
// "[section]" lines and "key=value" lines, separated by CR and/or LF, e.g.
//
//   [fingerprint]
//   vdb fingerprint=1234567890
//   [Signature]
//   Signature=<Base64 of a 64-byte Ed25519 signature>
//
// The signature covers the file from its start up to, not including, the two
// bytes (the line break) before the "[Signature]" line. It is a plain Ed25519
// signature of those bytes, checked against the public key in the PEM file
// named by fingerprint_key_path(); tools/sign-fingerprint makes one.
//
// Reentrant; called on the base-loading thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

// Larger files are refused before they are read.
inline constexpr uint64_t max_fingerprint_file_size = 0x100000;

// The environment variable that overrides the built-in key path.
inline constexpr const char* fingerprint_key_variable = "NIVEX_FINGERPRINT_KEY";

// $NIVEX_FINGERPRINT_KEY when set and not empty, else the path fixed at build
// time (NIVEX_FINGERPRINT_KEY in CMake).
std::string fingerprint_key_path();

// Where the line "[name]" starts; nullopt when there is none.
std::optional<size_t> ini_section_offset(std::string_view text, std::string_view name);
// The rest of the first line of section name that starts with key followed
// by "="; the section runs to the next line starting with "[".
std::optional<std::string_view> ini_value(std::string_view text, std::string_view section,
                                          std::string_view key);

// The bytes the signature covers: everything before the CRLF that precedes the
// "[Signature]" line. Nullopt when there is no such section, or the two bytes
// before it are not CRLF (they are not signed, so nothing else may be there).
std::optional<std::string_view> fingerprint_signed_range(std::string_view text);

// Whether signature (Base64 text) is a valid Ed25519 signature of data under
// the public key in the PEM file at key_path. Every failure (unreadable key,
// wrong key type, bad Base64, wrong length) is false.
bool verify_fingerprint_signature(std::string_view data, std::string_view signature,
                                  const std::string& key_path);

// The verified fingerprint of the file's text: engine error bad_signature
// when it has no valid signature, fingerprint_bad when the "vdb fingerprint"
// value is missing or not an unsigned 64-bit decimal number.
uint64_t parse_vdb_fingerprint(std::string_view text, const std::string& key_path);

// dir/"fingerprint" read and verified. Every failure is logged (a missing
// file at Debug, anything else at Error) and gives nullopt.
std::optional<uint64_t> read_vdb_fingerprint(const std::string& dir);

}  // namespace nv
