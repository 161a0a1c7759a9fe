/*
 * Runs a probe on the event loop while the HTTP thread that asked for it blocks on a future. run()
 * posts start(), which looks up the plan and creates a Burst; the burst sets up a session, streams
 * its packets and answers through a promise, after which finished() takes it out of bursts_.
 * Packet events go from the stream to the burst, through its SessionAccounting, and back to the
 * same burst as a TargetObserver, where the totals gather. Apart from closed_, which both threads
 * read, the state of a burst belongs to the loop thread.
 */
#include "prober/probe_runner.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/sender/control_client.h"
#include "prober/packet_stream.h"
#include "prober/session_accounting.h"
#include "prober/session_set_up.h"

namespace {

using Clock = EventLoop::Clock;

// How long past its deadline the HTTP thread waits for a burst's answer.
constexpr auto kAnswerMargin = std::chrono::seconds(2);

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double> &sorted, double fraction) {
    // Ranks count from 1: of 10 values, 0.50 gives rank 5 and so sorted[4], and 0.99 gives
    // ceil(9.9) = 10, the largest. sorted must not be empty, or the clamp has no valid range;
    // result() checks that first.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The defaults already say failure: success false, counts 0 and the optional figures absent.
BurstResult failed_result() { return BurstResult{}; }

}  // namespace

BurstSchedule burst_schedule(unsigned count, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             std::chrono::nanoseconds available) {
    // A count of 0 is raised to 1, which also keeps count - 1 below from wrapping.
    BurstSchedule schedule{std::max(count, 1u), timeout};
    if (interval.count() > 0) {
        // Packet k leaves at k * interval; the last must leave before the end.
        const auto fit = available.count() <= 0 ? 1 : (available.count() - 1) / interval.count() + 1;
        schedule.count = static_cast<unsigned>(std::min<int64_t>(schedule.count, std::max<int64_t>(fit, 1)));
    }
    const auto last_send = interval * (schedule.count - 1);
    // In the 550 ms case a timeout of 1 s is cut to the 50 ms left after the last send. The floor
    // of 1 ns keeps the timeout positive when no time is left.
    schedule.timeout = std::max(std::min(timeout, available - last_send), std::chrono::nanoseconds(1));
    return schedule;
}

// One burst: its set-up, its stream and what its packets told.
class ProbeRunner::Burst final : public StreamSink, private TargetObserver {
public:
    Burst(CoreContext &context, BurstPlan plan, Clock::time_point deadline, std::function<void(BurstResult)> done)
        : context_(context),
          plan_(std::move(plan)),
          deadline_(deadline),
          started_(Clock::now()),
          done_(std::move(done)),
          accounting_(*this, plan_.packets.protocol == Protocol::kStamp, plan_.packets.reflector) {
        note("setting up a session with " + plan_.packets.host + " port " + std::to_string(plan_.packets.port));
        // Created in the body, not the initializer list, because its callbacks use members
        // declared after set_up_, such as log_. A failure goes through finish_soon(), as the
        // set-up is still running when it reports.
        set_up_ = std::make_unique<SessionSetUp>(
            context_, plan_.packets, deadline_, [this](ReadySession session) { on_ready(std::move(session)); },
            [this](AttemptResult, const std::string &reason) {
                note(reason);
                finish_soon();
            });
    }

    ~Burst() override {
        // The timer's callback holds a bare this, so it must not outlive the burst; the same goes
        // for the watch on the control socket below.
        if (end_timer_) {
            context_.loop.cancel(*end_timer_);
        }
        if (control_ != nullptr) {
            context_.loop.unwatch(control_->socket());
        }
    }

    // Answers with what the burst has now; the burst is over.
    void finish() {
        // The deadline, an early end and close() can each lead here; the first one answers, and a
        // second set_value on the promise would throw.
        if (answered_) {
            return;
        }
        answered_ = true;
        note("burst ended: " + std::to_string(sent_) + " sent, " + std::to_string(round_trips_.size()) + " received");
        if (control_ != nullptr) {
            control_->stop();  // StopSessions
        }
        // Destroys the stream, so finish() must not run from inside one of its callbacks; those
        // use finish_soon().
        stream_.reset();
        // Comes last: it leads to finished(), which takes this burst out of bursts_ and leaves it
        // alive just until the next pass.
        done_(result());
    }

    // StreamSink.
    void packet_sent(double lag_seconds) override {
        accounting_.packet_sent();
        context_.send_lag(lag_seconds);
    }
    void packet_settled(const PacketOutcome &outcome, Clock::time_point now) override {
        accounting_.packet_settled(outcome, now);
        // stream_ is null until make_unique has returned, so a report from within the stream's
        // construction would find no stream to ask.
        if (stream_ != nullptr && stream_->done()) {
            finish_soon();
        }
    }
    void arrival_refused(ReflectionMatch) override {}
    void datagram_discarded(DiscardReason) override {}
    // A closed port or an unreachable reflector says so at once: the burst
    // ends on it (what is in flight counts as lost) rather than at its deadline.
    void icmp_error(const IcmpError &error) override {
        if (!answered_ && !icmp_ended_) {
            // Further errors before the end are ignored, so the log gets one line and the timer is
            // not set again for each.
            icmp_ended_ = true;
            note(icmp_error_line(error));
            finish_soon();
        }
    }

private:
    void on_ready(ReadySession session) {
        // This runs inside a callback of the set-up, so destroying it here would pull the object
        // from under its own call. The empty timer holds it until the next pass; it is a
        // shared_ptr because a std::function must be copyable.
        context_.loop.add_timer(Clock::now(), [done = std::shared_ptr<SessionSetUp>(std::move(set_up_))] {});
        StreamSettings settings;
        // Needs the session whole, so it comes before control and test_socket are moved out. On
        // failure set_up_done_ stays false and control_ null, so finish() has no control
        // connection to stop.
        if (!stream_settings_for(plan_.packets, session, &settings)) {
            note("the test session's keys could not be made");
            finish_soon();
            return;
        }
        control_ = std::move(session.control);
        if (control_ != nullptr) {
            // A control connection that closes is no longer watched, but the burst goes on; its
            // packets decide the result.
            context_.loop.watch(control_->socket(), EPOLLIN | EPOLLRDHUP, [this](uint32_t events) {
                if (control_->advance(events) == ControlClient::Step::kClosed) {
                    context_.loop.unwatch(control_->socket());
                }
            });
        }
        set_up_done_ = true;
        const Clock::time_point now = Clock::now();
        const BurstSchedule schedule =
            burst_schedule(plan_.count, plan_.packets.interval, plan_.packets.timeout, deadline_ - now);
        settings.engine.count = schedule.count;
        settings.engine.timeout = std::chrono::duration_cast<PacedEngine::Duration>(schedule.timeout);
        note("session started; sending " + std::to_string(schedule.count) + " packets");
        // Before the stream is created, so that the accounting knows the session's start when the
        // first packet is reported.
        accounting_.session_started(now, 0.0);
        stream_ = std::make_unique<PacketStream>(context_.loop, std::move(session.test_socket), std::move(settings),
                                               *this, now);
        // Whatever is pending then counts as lost.
        end_timer_ = context_.loop.add_timer(deadline_, [this] {
            // Forgets the timer that has just fired, so that neither finish_soon() nor the
            // destructor cancels a spent id.
            end_timer_.reset();
            finish();
        });
    }

    // One line of the burst's own log (/probe?debug=true), and of the debug log.
    void note(const std::string &line) {
        log_.push_back(line);
        context_.debug(line, {{"probe", plan_.packets.host}});
    }

    // From inside the set-up or the stream: at the next pass.
    void finish_soon() {
        // One id serves both the deadline and the early end: the early end replaces the deadline,
        // and repeated calls leave a single timer to cancel.
        if (end_timer_) {
            context_.loop.cancel(*end_timer_);
        }
        end_timer_ = context_.loop.add_timer(Clock::now(), [this] {
            end_timer_.reset();
            finish();
        });
    }

    BurstResult result() const {
        BurstResult r;
        r.duration_seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        r.sent = sent_;
        r.received = round_trips_.size();
        // Each reflected packet adds one round trip, so 10 sent and 7 reflected give 3 lost, with
        // no need to wait for the accounting to settle them.
        r.lost = sent_ - r.received;  // settled losses and packets pending at the end alike
        r.success = set_up_done_ && r.received != 0;
        // The split covers settled losses alone, so its sum may stay below r.lost when packets are
        // pending at the end.
        if (split_known_) {
            r.lost_forward = lost_forward_;
            r.lost_backward = lost_backward_;
        }
        if (!round_trips_.empty()) {
            // Sorted in a copy: this method is const, and round_trips_ keeps the order of arrival.
            std::vector<double> sorted = round_trips_;
            std::sort(sorted.begin(), sorted.end());
            double sum = 0;
            for (const double v : sorted) {
                sum += v;
            }
            r.round_trip_min_seconds = sorted.front();
            r.round_trip_max_seconds = sorted.back();
            r.round_trip_mean_seconds = sum / static_cast<double>(sorted.size());
            r.round_trip_p50_seconds = percentile(sorted, 0.50);
            r.round_trip_p99_seconds = percentile(sorted, 0.99);
        }
        // Has its own count, since a reflection without one-way delays still counts as received;
        // dividing by r.received would pull the means down.
        if (one_way_count_ != 0) {
            r.forward_delay_mean_seconds = forward_sum_ / static_cast<double>(one_way_count_);
            r.backward_delay_mean_seconds = backward_sum_ / static_cast<double>(one_way_count_);
        }
        r.local_clock_synchronized = local_synchronized_;
        r.reflector_clock_synchronized = reflector_synchronized_;
        r.log = log_;
        return r;
    }

    // TargetObserver: what the accounting tells of the burst's packets.
    void packet_sent() override { ++sent_; }
    void packet_reflected(const ReflectedPacket &packet) override {
        round_trips_.push_back(packet.round_trip_seconds);
        // Both delays or neither, so that the two means cover the same packets.
        if (packet.forward_delay_seconds && packet.backward_delay_seconds) {
            forward_sum_ += *packet.forward_delay_seconds;
            backward_sum_ += *packet.backward_delay_seconds;
            ++one_way_count_;
        }
    }
    // The third figure is dropped, because result() derives the whole loss from the sent and
    // received counts.
    void packets_lost(uint64_t forward, uint64_t backward, uint64_t) override {
        lost_forward_ += forward;
        lost_backward_ += backward;
    }
    void packet_late() override {}
    void packet_duplicate() override {}
    void packet_discarded(DiscardReason) override {}
    void session_attempt(AttemptResult) override {}
    void session_started(double) override {}
    void set_up(bool) override {}
    void set_loss_split_known(bool known) override { split_known_ = known; }
    // The latest report for a side wins; a side never reported stays absent in the result instead
    // of reading as false.
    void set_clock(ClockSide side, bool synchronized, double) override {
        (side == ClockSide::kLocal ? local_synchronized_ : reflector_synchronized_) = synchronized;
    }

    CoreContext &context_;
    BurstPlan plan_;
    Clock::time_point deadline_;
    Clock::time_point started_;
    std::function<void(BurstResult)> done_;
    // Declared after plan_, which its initializer reads; members are initialized in the order of
    // declaration, so keep it below.
    SessionAccounting accounting_;
    std::unique_ptr<SessionSetUp> set_up_;
    std::unique_ptr<ControlClient> control_;
    std::unique_ptr<PacketStream> stream_;
    std::optional<EventLoop::TimerId> end_timer_;
    bool set_up_done_ = false;
    bool answered_ = false;
    bool icmp_ended_ = false;

    uint64_t sent_ = 0;
    std::vector<double> round_trips_;
    double forward_sum_ = 0;
    double backward_sum_ = 0;
    uint64_t one_way_count_ = 0;
    uint64_t lost_forward_ = 0;
    uint64_t lost_backward_ = 0;
    bool split_known_ = false;
    std::optional<bool> local_synchronized_;
    std::optional<bool> reflector_synchronized_;
    std::vector<std::string> log_;
};

ProbeRunner::ProbeRunner(CoreContext &context, LoopInbox &inbox, ModuleLookup modules)
    : context_(context), inbox_(inbox), modules_(std::move(modules)) {}

ProbeRunner::~ProbeRunner() = default;

BurstResult ProbeRunner::run(const ProbeRequest &request) {
    if (closed_) {
        return failed_result();
    }
    // Shared with the loop, because run() may give up waiting and return while the burst still
    // holds the promise; its late answer then goes nowhere, without harm.
    auto answer = std::make_shared<std::promise<BurstResult>>();
    std::future<BurstResult> result = answer->get_future();
    inbox_.post([this, request, answer] { start(request, answer); });
    // The burst's deadline starts to count only when the loop gets to start(), so the wait is
    // longer: 5 s of deadline give 7 s here. A negative deadline counts as 0.
    const auto wait = std::chrono::duration<double>(std::max(request.deadline_seconds, 0.0)) + kAnswerMargin;
    if (result.wait_for(wait) != std::future_status::ready) {
        return failed_result();
    }
    return result.get();
}

void ProbeRunner::start(const ProbeRequest &request, std::shared_ptr<std::promise<BurstResult>> answer) {
    std::optional<BurstPlan> plan;
    // Asked again on the loop thread, since close() may have run after run() posted the request; a
    // burst started then would outlast the stop.
    if (!closed_) {
        plan = modules_(request.module, request.host.empty() ? request.target : request.host, request.port);
    }
    if (!plan) {
        answer->set_value(failed_result());
        return;
    }
    const uint64_t id = next_id_++;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(request.deadline_seconds, 0.0)));
    // The burst is in bursts_ before its callback can run, since finish() is called from timers
    // and from close(), not from the constructor. The id, unlike an iterator or pointer, can be
    // looked up again without risk.
    bursts_.emplace(id, std::make_unique<Burst>(context_, std::move(*plan), deadline, [this, id, answer](BurstResult r) {
                        answer->set_value(std::move(r));
                        finished(id);
                    }));
}

void ProbeRunner::finished(uint64_t id) {
    // Called from inside the burst: it is destroyed at the next pass.
    const auto found = bursts_.find(id);
    if (found == bursts_.end()) {
        return;
    }
    // Moved to a shared_ptr so that the timer's copyable callback can own it; the last copy to go
    // destroys the burst.
    std::shared_ptr<Burst> burst(std::move(found->second));
    bursts_.erase(found);
    context_.loop.add_timer(Clock::now(), [burst] {});
}

void ProbeRunner::close() {
    // Set before the bursts end, so that requests still in the inbox are refused when their
    // start() runs.
    closed_ = true;
    // Takes begin() anew each time, because finish() erases the entry through finished() and would
    // leave a loop iterator dangling.
    while (!bursts_.empty()) {
        bursts_.begin()->second->finish();  // answers, and leaves bursts_
    }
}
