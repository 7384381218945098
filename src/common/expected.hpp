#pragma once
// A result-or-error value: operations hand failures back instead of throwing.

#include <string>
#include <utility>
#include <variant>

namespace vesk {

// What failed, for callers that decide on it; the message is for people.
enum class ErrorKind {
  Invalid,            // input that does not parse or is refused
  Open,               // opening a file failed; Errnum says why
  System,             // another system call failed; Errnum says why
  UnsupportedScheme,  // a URL whose scheme is not http or https
};

struct Error {
  std::string Message;
  ErrorKind Kind = ErrorKind::Invalid;
  int Errnum = 0;  // errno for Open and System, else 0
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that give nothing back but may fail.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// "op PATH: reason" in the form the system's own tools use; an "open" is of
// kind Open, any other call of kind System.
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace vesk
