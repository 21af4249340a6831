#include "common/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace vexa {

void NameCurrentThread(const char* name) {
  // The kernel refuses names longer than 15 bytes instead of cutting them.
  const std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vexa
