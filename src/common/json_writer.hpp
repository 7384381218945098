#pragma once
// A compact JSON writer for the report document. Hand-written because the
// server's parser has always seen one exact form: shortest round-trip
// numbers without "e+00" padding, "<", ">", "&", U+2028 and U+2029 escaped,
// and one U+FFFD escape per byte of ill-formed UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

// Appends a finite double in its shortest round-trip digits: plain notation
// for magnitudes in [1e-6, 1e21), else "5e-7" / "1e+21"; zero as 0.
void appendJsonNumber(std::string& out, double value);

void appendJsonInteger(std::string& out, std::int64_t value);
void appendJsonInteger(std::string& out, std::uint64_t value);

// Writes into one growing string and places the commas.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserveBytes = 0) { out_.reserve(reserveBytes); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_.push_back(':');
    needComma_ = false;
  }

  void string(std::string_view text) {
    separate();
    appendJsonString(out_, text);
  }
  void number(double value) {
    separate();
    appendJsonNumber(out_, value);
  }
  void integer(std::int64_t value) {
    separate();
    appendJsonInteger(out_, value);
  }
  void integer(std::uint64_t value) {
    separate();
    appendJsonInteger(out_, value);
  }
  void null() {
    separate();
    out_.append("null");
  }
  // A value already in its JSON form.
  void raw(std::string_view json) {
    separate();
    out_.append(json);
  }

  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    needComma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    needComma_ = true;
  }

  std::string out_;
  bool needComma_ = false;
};

}  // namespace vesk
