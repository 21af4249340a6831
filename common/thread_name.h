#pragma once
// Names the calling thread for debuggers, crash lines and process listings. Best effort:
// a system without thread names (or a name it refuses) leaves the thread unnamed. On
// Linux the kernel keeps at most 15 bytes of the name; pick names that read well cut.
namespace vexa {

void NameCurrentThread(const char* name);

}  // namespace vexa
