/*
 * Runs each queue's blocks on one worker thread, which sleeps on a condition variable until work
 * or closing arrives. The queue object and its worker share their state through a shared_ptr, so
 * it lasts as long as either needs it. The asynchronous call appends under the lock and wakes the
 * worker; the synchronous one wraps its block in an asynchronous item and waits for that item to
 * signal. The function-pointer variants wrap context and function into a block.
 */
#include "dispatch/dispatch.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct vdq_attr {
    int serial;
};

namespace {

// What the worker uses: it outlives the queue object when the last release comes from the
// queue's own work.
struct queue_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<dispatch_block_t> work;
    bool closing = false;
};

void run(std::shared_ptr<queue_state> st) {
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
        st->changed.wait(lock, [&] { return st->closing || !st->work.empty(); });
        if (st->work.empty()) return; // closing, and everything queued has run
        dispatch_block_t block = std::move(st->work.front());
        st->work.pop_front();
        // Unlocked while the block runs, so that the block can queue more work here without
        // deadlocking.
        lock.unlock();
        block();
        block = nullptr; // what the block holds goes before the next one runs
        lock.lock();
    }
}

struct dispatch_queue : objc_object {
    std::string label;
    std::shared_ptr<queue_state> st = std::make_shared<queue_state>();
    std::thread worker;

    ~dispatch_queue() override {
        {
            // Set under the lock, so that it cannot slip in between the worker's check and its
            // sleep, which would leave the join waiting for ever.
            std::lock_guard<std::mutex> lock(st->mutex);
            st->closing = true;
        }
        st->changed.notify_all();
        // The last release from the queue's own work: the worker finishes by itself.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
};

Class queue_class() {
    static Class c = objc_define_class("OS_dispatch_queue_serial");
    return c;
}

dispatch_queue *as_queue(dispatch_queue_t queue, const char *call) {
    // A class object has a null isa, so it is refused here as well.
    if (queue == nullptr || queue->isa != queue_class())
        objc_fatal("dispatch call on something that is not a queue", call);
    return static_cast<dispatch_queue *>(queue);
}

const vdq_attr g_serial_attr = {1};

} // namespace

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t, int) {
    (void)attr;
    return &g_serial_attr;
}

dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr) {
    if (attr != nullptr && attr != &g_serial_attr)
        objc_fatal("unknown queue attribute", label ? label : "");
    auto *q = new dispatch_queue;
    if (label != nullptr) q->label = label;
    // The worker gets its own copy of the shared_ptr and no pointer to the queue, whose memory may
    // go first.
    q->worker = std::thread(run, q->st);
    return objc_adopt(queue_class(), q);
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    dispatch_queue *q = as_queue(queue, "dispatch_async");
    // The block may release the queue's last reference before this call returns.
    std::shared_ptr<queue_state> st = q->st;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->work.push_back(std::move(block));
    }
    st->changed.notify_one();
}

void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t &block) {
    dispatch_queue *q = as_queue(queue, "dispatch_sync");
    if (q->worker.get_id() == std::this_thread::get_id())
        objc_fatal("dispatch_sync on the queue it runs on", q->label.c_str());
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    dispatch_async(queue, [&] {
        block();
        // The lock is held through the notification: the waiter cannot return and destroy the
        // condition variable on its stack until this lambda has let go.
        std::lock_guard<std::mutex> lock(done_mutex);
        done = true;
        done_changed.notify_one();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_changed.wait(lock, [&] { return done; });
}

void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work) {
    dispatch_async(queue, [context, work] { work(context); });
}

void dispatch_sync_f(dispatch_queue_t queue, void *context, dispatch_function_t work) {
    dispatch_sync(queue, [context, work] { work(context); });
}

bool vdq_on_queue(dispatch_queue_t queue) {
    return as_queue(queue, "vdq_on_queue")->worker.get_id() == std::this_thread::get_id();
}
