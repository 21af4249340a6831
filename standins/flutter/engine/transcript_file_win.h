#pragma once
#include <cstdio>
#include <mutex>
#include <string>

namespace flutter::standin {

// Where transcript lines go: a file (appended to), else standard output. Write() may
// be called from any thread; each line is flushed at once.
class Transcript {
 public:
  // An empty path, or one that cannot be opened (logged), means standard output.
  explicit Transcript(const std::wstring& path);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void Write(const std::string& line);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;  // null: standard output
};

}  // namespace flutter::standin
