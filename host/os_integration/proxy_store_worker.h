#pragma once
// The one worker thread on which every operation of the proxy store runs, one at a
// time, in the order it was asked for: the system-proxy channel's calls, the tunnel
// channel's "updateState", the launch clean-up, and the restores when the main window
// closes and when the Windows session ends. With one order for all of them, a connect
// queued before a disconnect or a close can never land after it.
//
// Owner: the process; the worker is never destroyed (a call may still arrive while the
// process ends). Any thread may queue; the UI thread waits (bounded) only at close and
// at the end of the session.
#include <chrono>
#include <functional>

#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

#include "host/os_integration/channel_slot.h"

namespace vexa::osint {

// How long the UI thread waits for the store at close and at the end of the session:
// Windows gives a program about five seconds after WM_ENDSESSION before it ends it.
inline constexpr std::chrono::milliseconds kStoreWaitLimit{4000};

// Queues `task` at the back. False (and the task dropped) when the worker thread cannot
// be started.
bool PostStoreTask(std::function<void()> task);

// Queues `task` and waits until it and everything queued before it have run, at most
// `limit`. True when the task ran in time. When the worker cannot take it, or the
// caller is the worker itself, the task runs at once on the calling thread.
bool RunStoreTask(std::function<void()> task, std::chrono::milliseconds limit);

// A channel's answer, computed on the store worker and sent on the UI thread.
using StoreAnswer = std::function<void(flutter::MethodResult<flutter::EncodableValue>&)>;

// Runs `work` on the store worker and sends the answer it returns on the UI thread. When
// the worker cannot take it, `on_no_worker` answers at once instead.
void AnswerFromStoreWorker(HostResult result, std::function<StoreAnswer()> work, const StoreAnswer& on_no_worker);

}  // namespace vexa::osint
