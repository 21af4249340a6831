/*
 * Writes transcript lines to a file opened for appending, or to standard output when no file is
 * open, one flushed line per call under a mutex.
 */
#include "standins/flutter/engine/transcript_file_win.h"

#include "common/utf.h"
#include "standins/flutter/codec/wrapper_log.h"

namespace flutter::standin {

Transcript::Transcript(const std::wstring& path) {
  if (path.empty()) return;
  // Binary mode keeps the written newline a bare LF.
  file_ = _wfopen(path.c_str(), L"ab");
  if (!file_) {
    internal::LogWrapperMessage("UI transcript " + vexa::WideToUtf8(path).value_or("?") +
                                " cannot be opened; using standard output");
  }
}

Transcript::~Transcript() {
  if (file_) fclose(file_);
}

void Transcript::Write(const std::string& line) {
  // The lock keeps lines from different threads from interleaving.
  std::lock_guard<std::mutex> lock(mu_);
  FILE* out = file_ ? file_ : stdout;
  fwrite(line.data(), 1, line.size(), out);
  fputc('\n', out);
  fflush(out);
}

}  // namespace flutter::standin
