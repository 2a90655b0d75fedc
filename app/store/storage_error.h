// The one error type of the meeting store and of its record files.
#pragma once

#include <string>

namespace dazo {

struct StorageError {
  enum class Kind {
    NotFound,    // value: the id as passed in, or the refused track file name
    EmptyTitle,  // no value
    Io,          // value: the file system's own error text
    Corrupt,     // value: the JSON reader's or writer's message
  };

  Kind kind = Kind::Io;
  std::string value;

  static StorageError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static StorageError empty_title() { return {Kind::EmptyTitle, {}}; }
  static StorageError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static StorageError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// The Russian sentence the user sees; commands pass it on unchanged.
std::string display_text(const StorageError& e);

}  // namespace dazo
