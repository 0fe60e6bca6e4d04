#pragma once
// Scripts hidden by the script encoder (VBScript.Encode, JScript.Encode in
// ASP pages and scripts): "#@~^", the length of the encoded text in six
// base64 characters and "==", the text with each character replaced by one
// of three substitutes chosen by its position, the sum of the plain
// characters in six base64 characters and "==", then "^#~@". The scanner
// matches what runs, so it reads such a file with every block decoded.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::shellsift {

// Whether bytes hold the start of an encoded block.
bool has_encoded_script(std::string_view bytes);

// bytes with every encoded block replaced by its plain text; a block without
// a readable length or its end marker stays as it is.
std::string decode_encoded_scripts(std::string_view bytes);

// The encoded block of plain text, as the script encoder writes it.
std::string encode_script(std::string_view plain);

}  // namespace vorn::shellsift
