/*
 * Moves live test sessions between the main loop's slot table and the worker threads, and keeps
 * the books on who holds which. hand_over_session packs a slot's reflector state, hand_over places
 * it with a worker, and take_back_session brings it home; in between, serve_worker_notices copies
 * a worker's last packet time into the slot. give_stamp has to come before start, which passes
 * each worker its reflector, and stop before stamp_stop.
 */
#include "server/worker_pool.h"

#include <algorithm>
#include <cerrno>

#include "server/server_state.h"
#include "server/worker_settings.h"

namespace {

// The slot's own last packet time while a worker holds the session: so far
// ahead that the main loop's REFWAIT never comes; the worker's notice (or
// the take-back) brings the real one.
constexpr SteadyUsec kHeldByAWorker = SteadyUsec{1} << 60;

}  // namespace

WorkerPool::WorkerPool(int count)
    : count_(count), stamp_keys_(static_cast<std::size_t>(count)), stamps_(static_cast<std::size_t>(count)) {
    load_.assign(static_cast<std::size_t>(count), 0);
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::give_stamp(int index, unique_fd socket, const StampSettings &settings, uint64_t hash_seed) {
    const auto i = static_cast<std::size_t>(index);
    if (!stamp_keys().copy_to(&stamp_keys_[i])) {
        errno = ENOMEM;
        return false;
    }
    StampSettings share = settings;
    // By the share rule, 10 sessions over 4 workers become 3, 3, 2 and 2.
    share.sessions = stamp_sessions_share(settings.sessions, count_, index);
    stamps_[i].emplace(std::move(socket), share, hash_seed, stderr, &stamp_limits_, stamp_keys_[i]);
    return true;
}

bool WorkerPool::start() {
    for (int i = 0; i < count_; i++) {
        std::optional<StampReflector> &stamp = stamps_[static_cast<std::size_t>(i)];
        workers_.push_back(std::make_unique<Worker>(i, stamp ? &*stamp : nullptr, &notices_));
        if (!workers_.back()->start()) {
            // stop() may overwrite errno, so the cause of the failure is kept across it.
            const int saved = errno;
            stop();
            errno = saved;
            return false;
        }
    }
    return true;
}

void WorkerPool::stop() {
    // Runs again from the destructor after an explicit stop or a failed start, so Worker::stop has
    // to accept a second call.
    for (std::unique_ptr<Worker> &worker : workers_) {
        worker->stop();
    }
}

void WorkerPool::stamp_stop() {
    StampBook *first = nullptr;
    for (std::optional<StampReflector> &stamp : stamps_) {
        if (stamp) {
            stamp_end_sessions(stamp->book);
            first = first != nullptr ? first : &stamp->book;
        }
    }
    if (first != nullptr) {
        stamp_final_summaries(*first);  // the limits are the server's: once
    }
}

bool WorkerPool::hand_over(std::unique_ptr<HandedSession> *held) {
    if (workers_.empty()) {
        return false;
    }
    // The first of equal loads wins: {2, 1, 1} picks worker 1.
    const auto least = std::min_element(load_.begin(), load_.end());
    const int w = static_cast<int>(least - load_.begin());
    // Read out now, because adopt takes *held over.
    const int slot = (*held)->slot;
    const int session = (*held)->session;
    const int fd = (*held)->socket;
    (*held)->generation = next_generation_++;
    // Tells apart successive hand-overs of the same slot and session: a notice stamped 5 is
    // dropped once the session is out again as 6.
    const uint64_t generation = (*held)->generation;
    Worker &worker = *workers_[static_cast<std::size_t>(w)];
    if (!worker.adopt(held)) {
        return false;
    }
    const uint64_t key = handed_key(slot, session);
    if (!worker.watch_session(fd, key)) {
        *held = worker.take_back(key);
        return false;
    }
    // Booked only after adopt and watch_session both succeeded, so the failure returns above leave
    // no entry or load to undo.
    assigned_[key] = {w, generation};
    load_[static_cast<std::size_t>(w)] += 1;
    return true;
}

std::unique_ptr<HandedSession> WorkerPool::take_back(int slot, int session) {
    const uint64_t key = handed_key(slot, session);
    const auto found = assigned_.find(key);
    if (found == assigned_.end()) {
        return nullptr;
    }
    const int w = found->second.worker;
    Worker &worker = *workers_[static_cast<std::size_t>(w)];
    std::unique_ptr<HandedSession> held = worker.take_back(key);
    if (held != nullptr) {
        // Unwatched once the worker has let go of it: no receive of the
        // worker's is left on the socket.
        worker.unwatch_session(held->socket);
    }
    // The books are cleared even when the worker gave back null, so load_[w] stays the number of
    // assigned_ entries naming w.
    assigned_.erase(found);
    load_[static_cast<std::size_t>(w)] -= 1;
    return held;
}

bool hand_over_session(ServerState &state, Slot *client, int j) {
    TestSession &session = client->sessions[j];
    auto held = std::make_unique<HandedSession>();
    held->slot = static_cast<int>(client - state.clients.data());
    held->session = j;
    held->peer = client->peer;
    held->mode = static_cast<uint32_t>(client->mode);
    // A borrowed descriptor: the slot still owns the socket and must keep it open until the
    // take-back.
    held->socket = session.socket.get();
    held->req = session.req;
    held->state = std::move(session.reflector);
    if (!state.workers->hand_over(&held)) {
        session.reflector = std::move(held->state);
        return false;
    }
    // Reset first, since this assignment would wipe the held mark set next.
    session.reflector = ReflectorState{};
    session.reflector.last_packet_time = kHeldByAWorker;
    return true;
}

void take_back_session(ServerState &state, Slot *client, int j) {
    const int slot = static_cast<int>(client - state.clients.data());
    if (state.workers == nullptr || !state.workers->holds(slot, j)) {
        return;
    }
    const std::unique_ptr<HandedSession> held = state.workers->take_back(slot, j);
    if (held != nullptr) {
        client->sessions[j].reflector = std::move(held->state);
    }
}

void serve_worker_notices(ServerState &state) {
    if (state.workers == nullptr) {
        return;
    }
    // Only notices matching an assigned_ entry get through, so their indices are ones
    // hand_over_session took from this table.
    state.workers->take_notices([&](const WorkerNotice &notice) {
        state.clients[static_cast<std::size_t>(notice.slot)]
            .sessions[static_cast<std::size_t>(notice.session)]
            .reflector.last_packet_time = notice.last_packet_time;
        state.changed = true;
    });
}
