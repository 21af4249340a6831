/*
 * Both replies capture the shared reply and the value in a task posted to the UI thread, so the
 * PendingReply is answered there and released when that task ends.
 */
#include "host/core_bridge/core_reply.h"
#include "host/ui_task.h"

namespace vexa::core_bridge {

void ReplySuccess(const SharedReply& reply, std::optional<std::string> value) {
  PostToUiThread([reply, value = std::move(value)] { reply->Success(value); });
}

void ReplyError(const SharedReply& reply, std::string code, std::string message) {
  PostToUiThread([reply, code = std::move(code), message = std::move(message)] { reply->Error(code, message); });
}

}  // namespace vexa::core_bridge
