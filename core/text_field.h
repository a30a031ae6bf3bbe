// Fixed text fields: every stored name and composed line holds at most 259 bytes of UTF-8 and a
// terminating zero. Writers shorten at a character boundary and never write past the field.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

inline constexpr std::size_t kTextFieldSize = 260;
inline constexpr std::size_t kTextFieldCapacity = kTextFieldSize - 1;

using TextField = std::array<char, kTextFieldSize>;

// The longest prefix of text, at most limit bytes, that ends at a UTF-8 character boundary.
std::string_view ClipUtf8(std::string_view text, std::size_t limit);

// Writes text, clipped to the capacity, and the terminator into field. Returns the bytes written.
std::size_t CopyText(TextField& field, std::string_view text);
// The same for a raw field of size bytes (size >= 1).
std::size_t CopyText(char* field, std::size_t size, std::string_view text);

// Writes the pieces one after another, clipped as a whole to the capacity.
std::size_t ComposeText(TextField& field, std::initializer_list<std::string_view> pieces);

// The text of a field, up to its terminator.
std::string_view FieldText(const TextField& field);
