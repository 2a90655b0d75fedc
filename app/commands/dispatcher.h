// The one handler of every call from the page: recognises the command by
// name, reads its arguments, runs its body in place or as a task of the
// async runtime, and answers the call exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/args.h"
#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "base/result.h"

namespace dazo {

// The compact JSON text of the body's value, or its error text alone.
using Answer = Result<std::string, std::string>;
using Responder = std::function<void(Answer)>;

struct Call {
  std::string name;
  Payload payload;
  App app;
  Responder respond;  // called exactly once for a handled call
};

enum class Dispatch { Handled, NotHandled };

// NotHandled: the name is none of the 28 and the call was not answered; the
// caller answers it with not_found_text. A task keeps the state alive.
Dispatch dispatch_command(const std::shared_ptr<AppState>& state, Call call);

// "Command {name} not found": how a call with an unknown name is answered.
std::string not_found_text(std::string_view name);

// Whether the command runs as a task (false also for unknown names).
bool runs_as_task(std::string_view name);

// The answer to a call whose asynchronous body ended on an internal fault
// instead of returning; the page's call must still complete.
inline constexpr std::string_view kInternalFault =
    "Внутренняя ошибка: команда прервалась, попробуй ещё раз";

// Runs a task body so that whatever happens the call is answered once:
// its result, or kInternalFault when it throws.
void answer_task(const Responder& respond, const std::function<Answer()>& body);

}  // namespace dazo
