#pragma once
// The pending result of one "vexaapp/core" call and the reply path back to the UI
// thread. Each call is answered exactly once; the channel adapts its own result type.
#include <memory>
#include <optional>
#include <string>

namespace vexa::core_bridge {

class PendingReply {
 public:
  virtual ~PendingReply() = default;
  // nullopt answers success with no value (null).
  virtual void Success(const std::optional<std::string>& value) = 0;
  virtual void Error(const std::string& code, const std::string& message) = 0;
  virtual void NotImplemented() = 0;
};

// Shared between a job and the reply task it posts; released after the reply.
using SharedReply = std::shared_ptr<PendingReply>;

// Answer on the UI thread through PostToUiThread (or on the calling thread when no UI
// task window is known or the post fails).
void ReplySuccess(const SharedReply& reply, std::optional<std::string> value);
void ReplyError(const SharedReply& reply, std::string code, std::string message);

}  // namespace vexa::core_bridge
