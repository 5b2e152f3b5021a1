// A private temporary directory, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace posnode::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` inside the directory.
  void Write(const std::string& name, const std::string& content) const;
  // The content of the file `name`, or empty when it can't be read.
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace posnode::testing
