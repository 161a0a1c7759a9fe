// One attempt to set up a target's session, on the event loop: the host
// looked up on a background worker, a test socket opened, and for TWAMP the
// control connection connected and driven through its handshake (PBKDF2 on
// a worker) up to the StartACK. The attempt ends in exactly one call: ready
// with everything the test session needs, or failed with its outcome.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/sender/control_client.h"
#include "common/unique_fd.h"
#include "prober/background_worker.h"
#include "prober/core_context.h"
#include "prober/packet_stream.h"
#include "prober/target_observer.h"
#include "prober/target_plan.h"

struct ReadySession {
    sockaddr_storage server = {};                // the host's address, the plan's port
    unique_fd test_socket;
    std::unique_ptr<ControlClient> control;      // TWAMP: running (StartACK received); STAMP: none
};

// The stream settings of a ready session: the reflector's test address, the
// packet format of the agreed mode, the packet keys in modes 2 and 4.
// False when the keys cannot be made.
bool stream_settings_for(const TargetPlan &plan, const ReadySession &session, StreamSettings *settings);

class SessionSetUp {
public:
    using Ready = std::function<void(ReadySession)>;
    using Failed = std::function<void(AttemptResult, const std::string &reason)>;

    // Starts at once. No callback runs from inside the constructor, and none
    // after destruction (which abandons the attempt). A callback may destroy
    // the SessionSetUp.
    SessionSetUp(CoreContext &context, const TargetPlan &plan, std::chrono::steady_clock::time_point deadline,
                 Ready ready, Failed failed);
    ~SessionSetUp();
    SessionSetUp(const SessionSetUp &) = delete;
    SessionSetUp &operator=(const SessionSetUp &) = delete;

private:
    void on_looked_up(std::optional<sockaddr_storage> address);
    void on_control(uint32_t events);
    void act_on(ControlClient::Step step);
    ControlClient::Step request_session();
    void fail(AttemptResult result, std::string reason);
    void succeed();
    void release();

    CoreContext &context_;
    const TargetPlan &plan_;
    Ready ready_;
    Failed failed_;
    ReadySession session_;
    std::optional<BackgroundWorker::JobId> job_;
    std::optional<EventLoop::TimerId> timer_;
    bool session_requested_ = false;
};
