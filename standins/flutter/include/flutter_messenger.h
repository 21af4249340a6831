#pragma once
// The C messenger: platform messages on named channels between the host and the UI.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Identifies one incoming message that still expects its response.
typedef struct FlutterDesktopMessageResponse FlutterDesktopMessageResponseHandle;

// Receives the response to a message sent with FlutterDesktopMessengerSendWithReply;
// (NULL, 0) when nobody on the other side handled the message.
typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size, void* user_data);

typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  // Answer exactly once with FlutterDesktopMessengerSendResponse.
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(FlutterDesktopMessengerRef messenger,
                                              const FlutterDesktopMessage* message, void* user_data);

// Sends a message to the UI side without waiting for a response.
FLUTTER_EXPORT bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                                const uint8_t* message, const size_t message_size);

// Sends a message; `reply` is called once, on the UI thread, with the response.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                                         const uint8_t* message, const size_t message_size,
                                                         const FlutterDesktopBinaryReply reply, void* user_data);

// Answers an incoming message; callable from any thread. A second answer with the same
// handle, or an answer after the engine ended, is refused and logged. The messenger is
// not dereferenced, so answering late is safe.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                                        const FlutterDesktopMessageResponseHandle* handle,
                                                        const uint8_t* data, size_t data_length);

// Installs (or, with a NULL callback, removes) the receiver of `channel`. Messages on a
// channel without a receiver get the empty response.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                                       FlutterDesktopMessageCallback callback, void* user_data);

#if defined(__cplusplus)
}  // extern "C"
#endif
