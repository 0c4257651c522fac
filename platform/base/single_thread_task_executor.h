// Makes the constructing thread one that runs posted tasks (with a RunLoop).
//
// Threading: construct, run and destroy on one thread; its task runner may be
// used from any thread. Destruction drops queued tasks; later posts fail.
#pragma once

#include <memory>

#include "platform/base/message_pump_type.h"
#include "platform/base/scoped_refptr.h"
#include "platform/base/task_runner.h"

namespace base {

namespace internal {
class MessageLoop;
}

class SingleThreadTaskExecutor {
public:
    explicit SingleThreadTaskExecutor(MessagePumpType type = MessagePumpType::DEFAULT);
    SingleThreadTaskExecutor(const SingleThreadTaskExecutor&) = delete;
    SingleThreadTaskExecutor& operator=(const SingleThreadTaskExecutor&) = delete;
    ~SingleThreadTaskExecutor();

    scoped_refptr<SingleThreadTaskRunner> task_runner() const;
    MessagePumpType type() const { return type_; }

private:
    MessagePumpType type_;
    std::shared_ptr<internal::MessageLoop> loop_;
    scoped_refptr<SingleThreadTaskRunner> runner_;
};

}  // namespace base
